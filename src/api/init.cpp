// Initialization and interface information.
#include "addressing/address_list.h"
#include "api/card_resource.h"
#include "channel/request.h"
#include "gpcard.h"
#include "protocol.h"

using namespace gpcard;

namespace {

// The output records start zeroed, so a driver that reports success with
// fewer bytes than a record holds leaves zeros, never stack garbage.

// The driver's 32-bit answer, or the status of a failed request: the two
// cannot be told apart, which callers of these functions have always known.
int32_t QueryAnswer32(DWORD code) {
    Answer32 answer{};
    const RequestResult result = IssueRequest(code, {nullptr, 0, &answer, sizeof answer});
    return result.succeeded ? static_cast<int32_t>(answer.value.Get()) : result.status;
}

}  // namespace

namespace gpcard {

bool ReadCardResource(CardResource* resource) {
    *resource = CardResource{};
    return IssueRequest(IOCTL_GP_GET_RESOURCE, {nullptr, 0, resource, sizeof *resource}).succeeded;
}

}  // namespace gpcard

int GPCARD_API GetMyCardResource(int, int, int, unsigned short* base, unsigned short* second) {
    CardResource resource{};
    const RequestResult result = IssueRequest(IOCTL_GP_GET_RESOURCE, {nullptr, 0, &resource, sizeof resource});
    if (!result.succeeded) return result.status;
    if (base != nullptr) *base = resource.portBase.Get();
    if (second != nullptr) *second = resource.secondWord.Get();
    return GPCARD_OK;
}

int GPCARD_API gp_cardinfo(unsigned short* first, unsigned short* base, unsigned short* second) {
    if (first != nullptr) *first = 0;
    return GetMyCardResource(0, 0, 0, base, second);
}

int GPCARD_API gp_init(int own_address, int, int) {
    // The probe passes only when the record came, not on a failure mapped to 0.
    CardResource probe;
    if (!ReadCardResource(&probe)) return GPCARD_FAILED;
    const auto address = static_cast<uint16_t>(own_address);
    SetOwnAddress(address);
    const OwnAddressRecord record{Le16::From(address)};
    return IssueRequest(IOCTL_GP_INIT, {&record, sizeof record, nullptr, 0}).status;
}

int GPCARD_API gp_myadr(void) { return QueryAnswer32(IOCTL_GP_GET_MY_ADDRESS); }

int GPCARD_API gp_count(void) { return QueryAnswer32(IOCTL_GP_GET_COUNT); }
