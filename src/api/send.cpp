// Sending data: addressed text, text to the bus, and raw block transfers.
#include "api/addressed.h"
#include "api/text_block.h"
#include "channel/request.h"
#include "gpcard.h"
#include "protocol.h"

using namespace gpcard;

namespace {

// A length of 0 reads no byte of the text, so a null text then sends the empty
// text; a null text with bytes to read is refused before any request.
bool Readable(const char* text, int32_t length) { return text != nullptr || length == 0; }

// wgp_wrt's work, for it and for gp_wrt, which has measured its text.
template <class... Measure>
[[gnu::always_inline]] inline int32_t AddressedWrite(const char* addresses, int32_t maxlen, const char* text,
                                                     int32_t length, Measure... measured) {
    if (maxlen <= 0) return GPCARD_BAD_MAXLEN;
    if (!Readable(text, length)) return GPCARD_FAILED;
    int32_t status;
    if (!AddressDevices(addresses, maxlen, AddressFlag, &status)) return status;
    return WriteText(IOCTL_GP_WRITE, text, length, measured...);
}

// Unlike text, the caller's buffer goes to the request directly, without a copy or an added NUL,
// and a null one is not refused here.
int32_t AddressedTransferOut(DWORD code, const char* addresses, int32_t maxlen, const void* buffer, DWORD size) {
    if (maxlen <= 0) return GPCARD_BAD_MAXLEN;
    int32_t status;
    if (!AddressDevices(addresses, maxlen, AddressFlag, &status)) return status;
    return IssueForStatus(code, {buffer, size, nullptr, 0});
}

}  // namespace

int GPCARD_API wgp_wrt(const char* addresses, int maxlen, const char* text, int length) {
    return AddressedWrite(addresses, maxlen, text, length);
}

int GPCARD_API gp_wrt(const char* addresses, const char* text) {
    // A null text has no length to measure: refused, as the w-form refuses one with a length.
    if (text == nullptr) return GPCARD_FAILED;
    return AddressedWrite(addresses, kPlainMaxLength, text, MeasureText(text), Measured{});
}

int GPCARD_API wgp_wtb(const char* text, int length) {
    if (!Readable(text, length)) return GPCARD_FAILED;
    return WriteText(IOCTL_GP_WRITE_BUS, text, length);
}

int GPCARD_API gp_wtb(const char* text) {
    if (text == nullptr) return GPCARD_FAILED;
    // The terminating NUL is part of the request: "AB" measures 2 and sends three bytes.
    return WriteText(IOCTL_GP_WRITE_BUS, text, MeasureText(text), Measured{});
}

int GPCARD_API wgp_tfrout(const char* addresses, int maxlen, const void* buffer, unsigned int size) {
    return AddressedTransferOut(IOCTL_GP_TRANSFER_OUT, addresses, maxlen, buffer, size);
}

// Size comes before buffer here, the other way round from wgp_tfrout.
int GPCARD_API gp_tfrout(const char* addresses, unsigned int size, const void* buffer) {
    return wgp_tfrout(addresses, kPlainMaxLength, buffer, size);
}

int GPCARD_API wgp_tfrout_unt(const char* addresses, int maxlen, const void* buffer, unsigned int size) {
    return AddressedTransferOut(IOCTL_GP_TRANSFER_OUT_UNT, addresses, maxlen, buffer, size);
}

int GPCARD_API gp_tfrout_unt(const char* addresses, unsigned int size, const void* buffer) {
    return wgp_tfrout_unt(addresses, kPlainMaxLength, buffer, size);
}
