// The fake card driver with the service-request notification of a real one:
// a notify wait is held until a service request comes while notification is
// on (answer 1) or until notification is turned off (answer 4).  Every other
// request goes to the scriptable FakeDriver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "fake_driver.h"
#include "protocol.h"

namespace gpcard::testing {

class SrqModelDriver : public FakeDriver {
   public:
    void Dispatch(const standin::IoRequest& request, standin::IoCompletion completion) override {
        switch (request.code) {
            case IOCTL_GP_SRQ_NOTIFY_WAIT:
                HoldUntilAnswered(request, completion);
                return;
            case IOCTL_GP_SRQ_NOTIFY_ON: {
                std::lock_guard lock(modelMutex_);
                on_ = true;
                break;
            }
            case IOCTL_GP_SRQ_NOTIFY_OFF: {
                std::lock_guard lock(modelMutex_);
                on_ = false;
                AnswerWaits(GP_SRQ_NOTICE_4);
                break;
            }
            default:
                FakeDriver::Dispatch(request, std::move(completion));
                return;
        }
        completion.Complete(ERROR_SUCCESS, 0);
    }

    // A device asks for service: the held waits get 1 if notification is on.
    void RaiseServiceRequest() {
        std::lock_guard lock(modelMutex_);
        if (on_) AnswerWaits(GP_SRQ_NOTICE_1);
    }

    // Waits until n notify waits are held and unanswered; false after 10 s.
    bool WaitForHeldWaits(size_t n = 1) {
        std::unique_lock lock(modelMutex_);
        return modelChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ - answers_.size() >= n; });
    }

    // Ends every held wait, as turning the notification off would.
    void AnswerAll() {
        std::lock_guard lock(modelMutex_);
        AnswerWaits(GP_SRQ_NOTICE_4);
    }

    size_t AnsweredWaits() const {
        std::lock_guard lock(modelMutex_);
        return answered_;
    }

   private:
    // One answer for each held wait that has none yet.
    void AnswerWaits(uint32_t answer) {
        while (answers_.size() < waiting_) answers_.push_back(answer);
        modelChanged_.notify_all();
    }

    void HoldUntilAnswered(const standin::IoRequest& request, standin::IoCompletion& completion) {
        uint32_t answer;
        {
            std::unique_lock lock(modelMutex_);
            ++waiting_;
            modelChanged_.notify_all();
            modelChanged_.wait(lock, [&] { return !answers_.empty(); });
            answer = answers_.front();
            answers_.pop_front();
            --waiting_;
            ++answered_;
        }
        const Le32 bytes = Le32::From(answer);
        const size_t n = std::min(sizeof bytes, request.output.size());
        std::memcpy(request.output.data(), bytes.b, n);
        completion.Complete(ERROR_SUCCESS, static_cast<uint32_t>(n));
    }

    mutable std::mutex modelMutex_;
    std::condition_variable modelChanged_;
    bool on_ = false;
    size_t waiting_ = 0;
    size_t answered_ = 0;
    std::deque<uint32_t> answers_;
};

}  // namespace gpcard::testing
