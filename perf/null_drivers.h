// In-process drivers that do no work of their own, so that what a benchmark
// measures is the request path: one finishes every request at once, the
// other leaves every request pending and finishes it from its own thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/standin/driver.h"

namespace gpcard::perf {

// Every request succeeds at once with its whole output reported written.
class ImmediateDriver : public standin::DeviceDriver {
   public:
    void Dispatch(const standin::IoRequest& request, standin::IoCompletion completion) override {
        completion.Complete(ERROR_SUCCESS, static_cast<uint32_t>(request.output.size()));
    }
};

// Every request goes pending; a completer thread finishes it as soon as it
// gets to it.
class PendingDriver : public standin::DeviceDriver {
   public:
    PendingDriver();
    ~PendingDriver() override;
    void Dispatch(const standin::IoRequest& request, standin::IoCompletion completion) override;

   private:
    struct Pending {
        standin::IoCompletion completion;
        uint32_t count;
    };
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Pending> queue_;
    bool stopping_ = false;
    std::thread completer_;
};

}  // namespace gpcard::perf
