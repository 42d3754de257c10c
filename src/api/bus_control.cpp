// Bus management commands: interface clear, remote enable, device clear, go
// to local, local lockout, trigger.
#include "api/addressed.h"
#include "api/card_resource.h"
#include "channel/request.h"
#include "gpcard.h"
#include "protocol.h"

using namespace gpcard;

namespace {

constexpr uint16_t kLocalRegisterOffset = 6;
constexpr uint8_t kLocalRegisterValue = 0x10;

bool IsEmpty(const char* addresses) { return addresses != nullptr && addresses[0] == '\0'; }

int32_t TriggerAll() { return IssueForStatus(IOCTL_GP_TRIGGER_ALL); }

// Go to local for every device, written straight into the card's register.
int32_t LocalAll() {
    // No port base without the record: a failure that maps to 0 writes nothing.
    CardResource resource;
    if (!ReadCardResource(&resource)) return GPCARD_FAILED;
    OutPort(static_cast<uint16_t>(resource.portBase.Get() + kLocalRegisterOffset), kLocalRegisterValue);
    return GPCARD_OK;
}

}  // namespace

int GPCARD_API gp_cli(void) { return IssueForStatus(IOCTL_GP_CLEAR_INTERFACE); }

int GPCARD_API gp_ren(void) { return IssueRequest(IOCTL_GP_REMOTE_ENABLE).status; }

int GPCARD_API gp_llo(void) { return IssueForStatus(IOCTL_GP_LOCAL_LOCKOUT); }

int GPCARD_API wgp_clr(const char* addresses, int maxlen) {
    // An empty list is sent and followed by the clear all the same.
    const AddressingResult addressing = SendAddressList(addresses, maxlen, AddressFlag);
    if (addressing.status != GPCARD_OK) return addressing.status;
    return IssueForStatus(IOCTL_GP_DEVICE_CLEAR);
}

int GPCARD_API gp_clr(const char* addresses) { return wgp_clr(addresses, kPlainMaxLength); }

int GPCARD_API wgp_lcl(const char* addresses, int maxlen) {
    if (IsEmpty(addresses)) return LocalAll();
    int32_t status;
    if (!AddressDevices(addresses, maxlen, AddressFlag, &status)) return status;
    return IssueForStatus(IOCTL_GP_GO_TO_LOCAL);
}

int GPCARD_API gp_lcl(const char* addresses) { return wgp_lcl(addresses, kPlainMaxLength); }

int GPCARD_API wgp_trg(const char* addresses, int maxlen) {
    if (IsEmpty(addresses)) return TriggerAll();
    int32_t status;
    if (!AddressDevices(addresses, maxlen, AddressFlag, &status)) return status;
    return IssueForStatus(IOCTL_GP_TRIGGER);
}

int GPCARD_API gp_trg(const char* addresses) { return wgp_trg(addresses, kShortPlainMaxLength); }
