// Timing, delimiter and value helpers.
#include <cstring>

#include "channel/request.h"
#include "gpcard.h"
#include "protocol.h"

using namespace gpcard;

namespace {

// The request's length is the size of Record, so the type passed must be the one that the code's
// request expects.
template <typename Record>
int32_t SendSetting(DWORD code, const Record& record) {
    return IssueForStatus(code, {&record, sizeof record, nullptr, 0});
}

// Seconds reach the driver as milliseconds, the product taken modulo 2^32.
TimeValue Milliseconds(int32_t seconds) { return {Le32::From(static_cast<uint32_t>(seconds) * 1000u)}; }

}  // namespace

// 5 seconds are sent as 5000. Negative and very large values wrap instead of being refused: -1
// becomes 4294966296, and 4294968 becomes 704.
int GPCARD_API gp_tmout(int seconds) { return SendSetting(IOCTL_GP_SET_TIMEOUT, Milliseconds(seconds)); }

int GPCARD_API wgp_wait(int seconds) { return SendSetting(IOCTL_GP_WAIT, Milliseconds(seconds)); }

int GPCARD_API gp_wait(int seconds) { return wgp_wait(seconds); }

// The value is sent unscaled, unlike the seconds above.
int GPCARD_API gp_delay(int value) {
    return SendSetting(IOCTL_GP_DELAY, PlainValue{Le32::From(static_cast<uint32_t>(value))});
}

int GPCARD_API gp_setdelay(int value) {
    const int32_t status = SendSetting(IOCTL_GP_SET_DELAY, PlainValue{Le32::From(static_cast<uint32_t>(value))});
    // A failure's status is dropped and reported as 0, which a successful call with value 0
    // returns as well.
    return status == GPCARD_OK ? value : 0;
}

int GPCARD_API gp_delm(int first, int second) {
    return SendSetting(IOCTL_GP_SET_DELIMITER, DelimiterPair{Le32::From(static_cast<uint32_t>(first)),
                                                             Le32::From(static_cast<uint32_t>(second))});
}

// Copies the bytes of a binary double; no digits are parsed. memcpy allows a source of any
// alignment, and a null on either side leaves the destination as it was.
void GPCARD_API gp_strtodbl(const void* source, double* destination) {
    if (source != nullptr && destination != nullptr) std::memcpy(destination, source, sizeof *destination);
}

void GPCARD_API gp_strtoflt(const void* source, float* destination) {
    if (source != nullptr && destination != nullptr) std::memcpy(destination, source, sizeof *destination);
}
