/*
 * Holds the fixed table of driver requests and looks up a row by its code. A row pairs the code
 * with a printable name, a rule and length for the input, a rule and length for the output, and a
 * reply style. The lookup returns a pointer into this one constant table, so callers share the
 * rows and must not free them.
 */
#include "request_table.h"

#include <iterator>

#include "channel/protocol.h"

namespace gpsim {

namespace {

using namespace gpcard;
using I = InputRule;
using O = OutputRule;
using S = Style;

// A length is nonzero only beside an Exact rule; rows marked None, Any or Terminated carry 0
// there. IN_WORD, for example, has exactly 2 bytes in and 2 out, while READ has no input and an
// output of any length. The columns are positional, so a new row must keep the order of
// RequestInfo's members. SRQ_NOTIFY_WAIT is the only Held row.
constexpr RequestInfo kRequests[] = {
    {IOCTL_GP_GET_RESOURCE, "GET_RESOURCE", I::None, 0, O::Exact, 16, S::Immediate, false},
    {IOCTL_GP_IN_BYTE, "IN_BYTE", I::Exact, 2, O::Exact, 1, S::Immediate, false},
    {IOCTL_GP_IN_WORD, "IN_WORD", I::Exact, 2, O::Exact, 2, S::Immediate, false},
    {IOCTL_GP_OUT_BYTE, "OUT_BYTE", I::Exact, 4, O::Exact, 4, S::Immediate, false},
    {IOCTL_GP_OUT_WORD, "OUT_WORD", I::Exact, 4, O::Exact, 4, S::Immediate, false},
    {IOCTL_GP_INIT, "INIT", I::Exact, 2, O::None, 0, S::Immediate, false},
    {IOCTL_GP_CLEAR_INTERFACE, "CLEAR_INTERFACE", I::None, 0, O::None, 0, S::Completing, false},
    {IOCTL_GP_REMOTE_ENABLE, "REMOTE_ENABLE", I::None, 0, O::None, 0, S::Immediate, false},
    {IOCTL_GP_DEVICE_CLEAR, "DEVICE_CLEAR", I::None, 0, O::None, 0, S::Completing, true},
    {IOCTL_GP_WRITE, "WRITE", I::Terminated, 0, O::None, 0, S::Completing, true},
    {IOCTL_GP_GET_MY_ADDRESS, "GET_MY_ADDRESS", I::None, 0, O::Exact, 4, S::Immediate, false},
    {IOCTL_GP_SET_ADDRESS_LIST, "SET_ADDRESS_LIST", I::Exact, 16, O::None, 0, S::Immediate, false},
    {IOCTL_GP_WAIT, "WAIT", I::Exact, 4, O::None, 0, S::Completing, false},
    {IOCTL_GP_TRIGGER_ALL, "TRIGGER_ALL", I::None, 0, O::None, 0, S::Completing, false},
    {IOCTL_GP_TRIGGER, "TRIGGER", I::None, 0, O::None, 0, S::Completing, true},
    {IOCTL_GP_WAIT_SRQ, "WAIT_SRQ", I::Exact, 4, O::None, 0, S::Completing, false},
    {IOCTL_GP_SERIAL_POLL, "SERIAL_POLL", I::None, 0, O::Exact, 16, S::Completing, true},
    {IOCTL_GP_READ, "READ", I::None, 0, O::Any, 0, S::Completing, true},
    {IOCTL_GP_SRQ_NOTIFY_OFF, "SRQ_NOTIFY_OFF", I::None, 0, O::None, 0, S::Completing, false},
    {IOCTL_GP_SRQ_NOTIFY_ON, "SRQ_NOTIFY_ON", I::None, 0, O::None, 0, S::Completing, false},
    {IOCTL_GP_SRQ_NOTIFY_WAIT, "SRQ_NOTIFY_WAIT", I::None, 0, O::Exact, 4, S::Held, false},
    {IOCTL_GP_GO_TO_LOCAL, "GO_TO_LOCAL", I::None, 0, O::None, 0, S::Completing, true},
    {IOCTL_GP_LOCAL_LOCKOUT, "LOCAL_LOCKOUT", I::None, 0, O::None, 0, S::Completing, false},
    {IOCTL_GP_WAIT_SRQ_B, "WAIT_SRQ_B", I::Exact, 4, O::None, 0, S::Completing, false},
    {IOCTL_GP_SET_TIMEOUT, "SET_TIMEOUT", I::Exact, 4, O::None, 0, S::Completing, false},
    {IOCTL_GP_DELAY, "DELAY", I::Exact, 4, O::None, 0, S::Completing, false},
    {IOCTL_GP_SET_DELAY, "SET_DELAY", I::Exact, 4, O::None, 0, S::Completing, false},
    {IOCTL_GP_GET_COUNT, "GET_COUNT", I::None, 0, O::Exact, 4, S::Immediate, false},
    {IOCTL_GP_SET_DELIMITER, "SET_DELIMITER", I::Exact, 8, O::None, 0, S::Completing, false},
    {IOCTL_GP_TRANSFER_OUT, "TRANSFER_OUT", I::Any, 0, O::None, 0, S::Completing, true},
    {IOCTL_GP_TRANSFER_IN, "TRANSFER_IN", I::None, 0, O::Any, 0, S::Completing, true},
    {IOCTL_GP_TRANSFER_IN_INIT, "TRANSFER_IN_INIT", I::None, 0, O::None, 0, S::Completing, true},
    {IOCTL_GP_TRANSFER_IN_NEXT, "TRANSFER_IN_NEXT", I::None, 0, O::Any, 0, S::Completing, false},
    {IOCTL_GP_TRANSFER_IN_END, "TRANSFER_IN_END", I::None, 0, O::None, 0, S::Completing, false},
    {IOCTL_GP_TRANSFER_OUT_UNT, "TRANSFER_OUT_UNT", I::Any, 0, O::None, 0, S::Completing, true},
    {IOCTL_GP_WRITE_BUS, "WRITE_BUS", I::Terminated, 0, O::None, 0, S::Completing, true},
    {IOCTL_GP_SERIAL_POLL_1, "SERIAL_POLL_1", I::None, 0, O::Exact, 16, S::Completing, true},
    {IOCTL_GP_READ_1, "READ_1", I::None, 0, O::Any, 0, S::Completing, true},
    {IOCTL_GP_READ_2, "READ_2", I::None, 0, O::Any, 0, S::Completing, true},
    {IOCTL_GP_READ_RESET, "READ_RESET", I::None, 0, O::None, 0, S::Completing, false},
};

// Adding or removing a row stops the build until this number is changed too, so a row cannot get
// lost unnoticed.
static_assert(std::size(kRequests) == 40);

}  // namespace

const RequestInfo* FindRequest(uint32_t code) {
    // Codes are compared one by one, so the rows may stand in any order; if two rows had the same
    // code, the first would win.
    for (const auto& r : kRequests)
        if (r.code == code) return &r;
    // The caller must check for this null before it reads the row.
    return nullptr;
}

}  // namespace gpsim
