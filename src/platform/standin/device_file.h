// A handle opened by CreateFileA on a device path: an in-process driver or a
// connection to a driver process.  The caller cannot tell them apart.
#pragma once

#include <memory>
#include <string>

#include "events.h"
#include "io_state.h"
#include "kernel_object.h"

namespace gpcard::standin {

class DeviceDriver;

class DeviceFile : public KernelObject {
   public:
    static constexpr ObjectKind kKind = ObjectKind::File;
    DeviceFile() : KernelObject(kKind), own_event_(std::make_shared<Event>(true, false)) {}

    // Issues the request and returns DeviceIoControl's result, with the last
    // error set as DeviceIoControl sets it.
    virtual BOOL Submit(const IoRef& request, LPDWORD bytes_returned) = 0;
    // Ends the outstanding requests with that record (all when null) with
    // ERROR_OPERATION_ABORTED; false when there was none.
    virtual bool Cancel(LPOVERLAPPED overlapped) = 0;
    // Whether the driver may see the system output buffer before it is
    // filled (an in-process driver does); if not, it need not be zeroed.
    virtual bool ShowsOutputBuffer() const { return true; }

    // Signalled by requests whose OVERLAPPED has no event, as the file object
    // itself is on Windows.
    const std::shared_ptr<Event>& own_event() const { return own_event_; }

   private:
    std::shared_ptr<Event> own_event_;
};

std::shared_ptr<DeviceFile> OpenInProcessFile(std::shared_ptr<DeviceDriver> driver);
// Null with *error set when the path is no socket or nobody answers.
std::shared_ptr<DeviceFile> OpenSocketFile(const std::string& path, DWORD* error);

}  // namespace gpcard::standin
