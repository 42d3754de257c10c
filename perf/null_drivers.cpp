/*
 * Queues each request's completion and finishes it on one background thread, in arrival order,
 * reporting the whole output size as written.
 */
#include "null_drivers.h"

namespace gpcard::perf {

PendingDriver::PendingDriver()
    : completer_([this] {
          std::unique_lock lock(mutex_);
          for (;;) {
              queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
              // The queue is empty here only when stopping, so completions queued before
              // destruction are still delivered.
              if (queue_.empty()) return;
              Pending next = std::move(queue_.front());
              queue_.pop_front();
              // Complete runs without the lock, so Dispatch can queue more meanwhile.
              lock.unlock();
              next.completion.Complete(ERROR_SUCCESS, next.count);
              lock.lock();
          }
      }) {}

PendingDriver::~PendingDriver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    completer_.join();
}

void PendingDriver::Dispatch(const standin::IoRequest& request, standin::IoCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(completion), static_cast<uint32_t>(request.output.size())});
    }
    queued_.notify_one();
}

}  // namespace gpcard::perf
