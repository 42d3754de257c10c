// A device handle on an in-process driver: Dispatch runs on the caller's
// thread, and the driver completes at once, later, or holds the call.
#include <algorithm>
#include <mutex>
#include <vector>

#include "device_file.h"
#include "driver.h"

namespace gpcard::standin {
namespace {

class InProcessFile : public DeviceFile {
   public:
    explicit InProcessFile(std::shared_ptr<DeviceDriver> driver) : driver_(std::move(driver)) {}

    BOOL Submit(const IoRef& request, LPDWORD bytes_returned) override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            std::erase_if(outstanding_, [](const IoRef& r) { return r->Finished(); });
            try {
                outstanding_.push_back(request);
            } catch (...) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
        }
        const IoRequest seen{request->RequestCode(), request->input.bytes(), request->output.bytes()};
        try {
            driver_->Dispatch(seen, IoCompletion(*request));
        } catch (...) {
            // The dropped completion has ended the request as aborted.
        }
        const BOOL result = request->Return(bytes_returned);
        const DWORD error = GetLastError();
        if (request->Finished()) Forget(request);
        SetLastError(error);
        return result;
    }

    bool Cancel(LPOVERLAPPED overlapped) override { return AbortMatching(overlapped); }

    void OnClose() override {
        {
            std::lock_guard lock(mutex_);
            // The flag is set before the abort: a request is either already listed and gets
            // aborted, or is refused by Submit.
            closed_ = true;
        }
        AbortMatching(nullptr);
    }

   private:
    bool AbortMatching(LPOVERLAPPED overlapped) {
        std::vector<IoRef> matching;
        {
            std::lock_guard lock(mutex_);
            for (const auto& r : outstanding_)
                if (overlapped == nullptr || r->overlapped == overlapped) matching.push_back(r);
            std::erase_if(outstanding_, [overlapped](const IoRef& r) {
                return overlapped == nullptr || r->overlapped == overlapped;
            });
        }
        bool any = false;
        for (const auto& r : matching) any |= r->Finish(ERROR_OPERATION_ABORTED, 0);
        return any;
    }

    void Forget(const IoRef& request) {
        std::lock_guard lock(mutex_);
        auto it = std::find(outstanding_.begin(), outstanding_.end(), request);
        if (it != outstanding_.end()) outstanding_.erase(it);
    }

    const std::shared_ptr<DeviceDriver> driver_;
    std::mutex mutex_;
    std::vector<IoRef> outstanding_;
    bool closed_ = false;
};

}  // namespace

std::shared_ptr<DeviceFile> OpenInProcessFile(std::shared_ptr<DeviceDriver> driver) {
    return std::make_shared<InProcessFile>(std::move(driver));
}

}  // namespace gpcard::standin
