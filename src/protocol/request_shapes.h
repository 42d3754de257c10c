// The shape of every request of the driver protocol: the payload lengths the
// library sends, whether the request acts on the address list, and how the
// driver finishes it.  gpcard-sim checks requests against it, the fuzzers and
// the library's tests check the library's requests against it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol.h"

namespace gpcard {

enum class InputRule {
    None,        // no input
    Exact,       // exactly `inputSize` bytes
    Terminated,  // n + 1 bytes, the last a NUL (terminated text)
    Any,         // raw bytes, any length
};

enum class OutputRule {
    None,   // output size 0
    Exact,  // exactly `outputSize` bytes
    Any,    // a read buffer of any size
};

enum class ReplyStyle {
    Immediate,   // finished within the call, never pending
    Completing,  // may be answered pending and finished later
    Held,        // no reply at all until there is an answer
};

struct RequestShape {
    uint32_t code;
    const char* name;  // without the IOCTL_GP_ prefix
    InputRule input;
    uint32_t inputSize;
    OutputRule output;
    uint32_t outputSize;
    ReplyStyle style;
    bool addressed;  // acts on the address list the driver holds
    bool listFirst;  // the library sends an address list right before it
};

namespace shapes {
using I = InputRule;
using O = OutputRule;
using S = ReplyStyle;
// clang-format off
inline constexpr RequestShape kAll[] = {
    {IOCTL_GP_GET_RESOURCE, "GET_RESOURCE", I::None, 0, O::Exact, sizeof(CardResource), S::Immediate, false, false},
    {IOCTL_GP_IN_BYTE, "IN_BYTE", I::Exact, sizeof(PortAddress), O::Exact, 1, S::Immediate, false, false},
    {IOCTL_GP_IN_WORD, "IN_WORD", I::Exact, sizeof(PortAddress), O::Exact, 2, S::Immediate, false, false},
    {IOCTL_GP_OUT_BYTE, "OUT_BYTE", I::Exact, sizeof(PortWriteByte), O::Exact, 4, S::Immediate, false, false},
    {IOCTL_GP_OUT_WORD, "OUT_WORD", I::Exact, sizeof(PortWriteWord), O::Exact, 4, S::Immediate, false, false},
    {IOCTL_GP_INIT, "INIT", I::Exact, sizeof(OwnAddressRecord), O::None, 0, S::Immediate, false, false},
    {IOCTL_GP_CLEAR_INTERFACE, "CLEAR_INTERFACE", I::None, 0, O::None, 0, S::Completing, false, false},
    {IOCTL_GP_REMOTE_ENABLE, "REMOTE_ENABLE", I::None, 0, O::None, 0, S::Immediate, false, false},
    {IOCTL_GP_DEVICE_CLEAR, "DEVICE_CLEAR", I::None, 0, O::None, 0, S::Completing, true, true},
    {IOCTL_GP_WRITE, "WRITE", I::Terminated, 0, O::None, 0, S::Completing, true, true},
    {IOCTL_GP_GET_MY_ADDRESS, "GET_MY_ADDRESS", I::None, 0, O::Exact, sizeof(Answer32), S::Immediate, false, false},
    {IOCTL_GP_SET_ADDRESS_LIST, "SET_ADDRESS_LIST", I::Exact, sizeof(AddressListRequest), O::None, 0, S::Immediate, false, false},
    {IOCTL_GP_WAIT, "WAIT", I::Exact, sizeof(TimeValue), O::None, 0, S::Completing, false, false},
    {IOCTL_GP_TRIGGER_ALL, "TRIGGER_ALL", I::None, 0, O::None, 0, S::Completing, false, false},
    {IOCTL_GP_TRIGGER, "TRIGGER", I::None, 0, O::None, 0, S::Completing, true, true},
    {IOCTL_GP_WAIT_SRQ, "WAIT_SRQ", I::Exact, sizeof(TimeValue), O::None, 0, S::Completing, false, false},
    {IOCTL_GP_SERIAL_POLL, "SERIAL_POLL", I::None, 0, O::Exact, sizeof(SerialPollReply), S::Completing, true, true},
    {IOCTL_GP_READ, "READ", I::None, 0, O::Any, 0, S::Completing, true, true},
    {IOCTL_GP_SRQ_NOTIFY_OFF, "SRQ_NOTIFY_OFF", I::None, 0, O::None, 0, S::Completing, false, false},
    {IOCTL_GP_SRQ_NOTIFY_ON, "SRQ_NOTIFY_ON", I::None, 0, O::None, 0, S::Completing, false, false},
    {IOCTL_GP_SRQ_NOTIFY_WAIT, "SRQ_NOTIFY_WAIT", I::None, 0, O::Exact, sizeof(Answer32), S::Held, false, false},
    {IOCTL_GP_GO_TO_LOCAL, "GO_TO_LOCAL", I::None, 0, O::None, 0, S::Completing, true, true},
    {IOCTL_GP_LOCAL_LOCKOUT, "LOCAL_LOCKOUT", I::None, 0, O::None, 0, S::Completing, false, false},
    {IOCTL_GP_WAIT_SRQ_B, "WAIT_SRQ_B", I::Exact, sizeof(TimeValue), O::None, 0, S::Completing, false, false},
    {IOCTL_GP_SET_TIMEOUT, "SET_TIMEOUT", I::Exact, sizeof(TimeValue), O::None, 0, S::Completing, false, false},
    {IOCTL_GP_DELAY, "DELAY", I::Exact, sizeof(PlainValue), O::None, 0, S::Completing, false, false},
    {IOCTL_GP_SET_DELAY, "SET_DELAY", I::Exact, sizeof(PlainValue), O::None, 0, S::Completing, false, false},
    {IOCTL_GP_GET_COUNT, "GET_COUNT", I::None, 0, O::Exact, sizeof(Answer32), S::Immediate, false, false},
    {IOCTL_GP_SET_DELIMITER, "SET_DELIMITER", I::Exact, sizeof(DelimiterPair), O::None, 0, S::Completing, false, false},
    {IOCTL_GP_TRANSFER_OUT, "TRANSFER_OUT", I::Any, 0, O::None, 0, S::Completing, true, true},
    {IOCTL_GP_TRANSFER_IN, "TRANSFER_IN", I::None, 0, O::Any, 0, S::Completing, true, true},
    {IOCTL_GP_TRANSFER_IN_INIT, "TRANSFER_IN_INIT", I::None, 0, O::None, 0, S::Completing, true, true},
    {IOCTL_GP_TRANSFER_IN_NEXT, "TRANSFER_IN_NEXT", I::None, 0, O::Any, 0, S::Completing, false, false},
    {IOCTL_GP_TRANSFER_IN_END, "TRANSFER_IN_END", I::None, 0, O::None, 0, S::Completing, false, false},
    {IOCTL_GP_TRANSFER_OUT_UNT, "TRANSFER_OUT_UNT", I::Any, 0, O::None, 0, S::Completing, true, true},
    {IOCTL_GP_WRITE_BUS, "WRITE_BUS", I::Terminated, 0, O::None, 0, S::Completing, true, false},
    {IOCTL_GP_SERIAL_POLL_1, "SERIAL_POLL_1", I::None, 0, O::Exact, sizeof(SerialPollReply), S::Completing, true, true},
    {IOCTL_GP_READ_1, "READ_1", I::None, 0, O::Any, 0, S::Completing, true, false},
    {IOCTL_GP_READ_2, "READ_2", I::None, 0, O::Any, 0, S::Completing, true, false},
    {IOCTL_GP_READ_RESET, "READ_RESET", I::None, 0, O::None, 0, S::Completing, false, false},
};
// clang-format on
}  // namespace shapes

inline constexpr auto& kRequestShapes = shapes::kAll;

// Nothing for a code that is not in the protocol.
constexpr const RequestShape* FindRequestShape(uint32_t code) {
    for (const RequestShape& shape : kRequestShapes)
        if (shape.code == code) return &shape;
    return nullptr;
}

// True when the payload lengths (and a text's final NUL) are those the shape
// gives; `input` is read only for a terminated text.
constexpr bool FitsShape(const RequestShape& shape, const uint8_t* input, size_t inputSize, size_t outputSize) {
    bool inputFits = false;
    switch (shape.input) {
        case InputRule::None:
            inputFits = inputSize == 0;
            break;
        case InputRule::Exact:
            inputFits = inputSize == shape.inputSize;
            break;
        case InputRule::Terminated:
            inputFits = inputSize >= 1 && input[inputSize - 1] == 0;
            break;
        case InputRule::Any:
            inputFits = true;
            break;
    }
    bool outputFits = false;
    switch (shape.output) {
        case OutputRule::None:
            outputFits = outputSize == 0;
            break;
        case OutputRule::Exact:
            outputFits = outputSize == shape.outputSize;
            break;
        case OutputRule::Any:
            outputFits = true;
            break;
    }
    return inputFits && outputFits;
}

}  // namespace gpcard
