// Register access: one driver request per port read or write.  The 16-bit
// result is the data on success and the status cut to 16 bits on failure.
#include "channel/request.h"
#include "gpcard.h"
#include "protocol.h"

using namespace gpcard;

namespace {

template <typename Record>
unsigned short WritePort(DWORD code, const Record& record, unsigned short value) {
    uint8_t ignored[4];
    const RequestResult result = IssueRequest(code, {&record, sizeof record, ignored, sizeof ignored});
    return result.succeeded ? value : static_cast<unsigned short>(result.status);
}

}  // namespace

// A read that succeeds without delivering its byte or word gives 0.
unsigned short GPCARD_API InPort(int port) {
    const PortAddress record{Le16::From(static_cast<uint16_t>(port))};
    uint8_t data = 0;
    const RequestResult result = IssueRequest(IOCTL_GP_IN_BYTE, {&record, sizeof record, &data, sizeof data});
    return result.succeeded ? data : static_cast<unsigned short>(result.status);
}

unsigned short GPCARD_API wInPort(int port) {
    const PortAddress record{Le16::From(static_cast<uint16_t>(port))};
    Le16 data{};
    const RequestResult result = IssueRequest(IOCTL_GP_IN_WORD, {&record, sizeof record, &data, sizeof data});
    return result.succeeded ? data.Get() : static_cast<unsigned short>(result.status);
}

unsigned short GPCARD_API OutPort(int port, unsigned short value) {
    const PortWriteByte record{Le16::From(static_cast<uint16_t>(port)), static_cast<uint8_t>(value), 0};
    return WritePort(IOCTL_GP_OUT_BYTE, record, value);
}

unsigned short GPCARD_API wOutPort(int port, unsigned short value) {
    const PortWriteWord record{Le16::From(static_cast<uint16_t>(port)), Le16::From(value)};
    return WritePort(IOCTL_GP_OUT_WORD, record, value);
}
