// Serial poll and the blocking service-request waits.
#include <cstring>

#include "api/addressed.h"
#include "channel/request.h"
#include "gpcard.h"
#include "protocol.h"

using namespace gpcard;

namespace {

// 1 to kMaxListAddresses bytes, inline, in at most two overlapping moves of
// the widest size that fits: a call of memcpy costs more than they do.
void CopyStatusBytes(unsigned char* to, const uint8_t* from, size_t n) {
    static_assert(kMaxListAddresses <= 16);
    if (n >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

int32_t SerialPoll(DWORD code, const char* addresses, int32_t maxlen, unsigned char* status_bytes) {
    // Cleared first: reply bytes the driver leaves unwritten read as 0.
    SerialPollReply reply{};
    const AddressingResult addressing = SendAddressList(addresses, maxlen, PollAddressFlag);
    if (addressing.status != GPCARD_OK || addressing.count == 0) return addressing.status;
    // A null buffer matters only once there are bytes to store; it is refused
    // before the poll, so no device's status byte is read and lost.
    if (status_bytes == nullptr) return GPCARD_FAILED;
    // Only a poll that succeeded has a reply; one whose failure maps to 0 has none.
    const RequestResult poll = IssueRequest(code, {nullptr, 0, &reply, sizeof reply});
    if (poll.succeeded) CopyStatusBytes(status_bytes, reply.status, static_cast<size_t>(addressing.count));
    return poll.status;
}

int32_t WaitForServiceRequest(DWORD code, int32_t seconds) {
    const TimeValue time{Le32::From(static_cast<uint32_t>(seconds) * 1000u)};
    const int32_t status = IssueForStatus(code, {&time, sizeof time, nullptr, 0});
    return status == GPCARD_IO_DEVICE ? GPCARD_FAILED : status;
}

}  // namespace

int GPCARD_API wgp_rds(const char* addresses, int maxlen, unsigned char* status) {
    return SerialPoll(IOCTL_GP_SERIAL_POLL, addresses, maxlen, status);
}

int GPCARD_API gp_rds(const char* addresses, unsigned char* status) {
    return wgp_rds(addresses, kPlainMaxLength, status);
}

int GPCARD_API wgp_rds1(const char* addresses, int maxlen, unsigned char* status) {
    return SerialPoll(IOCTL_GP_SERIAL_POLL_1, addresses, maxlen, status);
}

int GPCARD_API gp_rds1(const char* addresses, unsigned char* status) {
    return wgp_rds1(addresses, kPlainMaxLength, status);
}

int GPCARD_API gp_wsrq(int seconds) { return WaitForServiceRequest(IOCTL_GP_WAIT_SRQ, seconds); }

int GPCARD_API gp_wsrqb(int seconds) { return WaitForServiceRequest(IOCTL_GP_WAIT_SRQ_B, seconds); }
