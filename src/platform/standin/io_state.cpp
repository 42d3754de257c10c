#include "io_state.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "driver.h"

namespace gpcard::standin {

SystemBuffer::~SystemBuffer() {
    if (data_ != inline_) std::free(data_);
}

bool SystemBuffer::Allocate(std::size_t size, bool zeroed) {
    if (size <= kInlineSize) {
        data_ = inline_;
        size_ = size;
        if (zeroed) std::memset(inline_, 0, size);
        return true;
    }
    data_ = static_cast<uint8_t*>(zeroed ? std::calloc(size, 1) : std::malloc(size));
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
}

IoState::IoState(DWORD code_, LPOVERLAPPED overlapped_, void* caller_output, DWORD output_size_,
                 std::shared_ptr<Event> event)
    : code(code_),
      overlapped(overlapped_),
      output_size(output_size_),
      caller_output_(static_cast<uint8_t*>(caller_output)),
      event_(std::move(event)) {}

bool IoState::Finish(uint32_t error, uint32_t count) { return End(error, count, false); }

bool IoState::FinishInPlace(uint32_t count) { return End(0, count, true); }

bool IoState::End(DWORD error, uint32_t count, bool in_place) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return false;
        finished_ = true;
        in_place_ = in_place;
        error_ = error;
        count_ = error == 0 ? std::min<uint32_t>(count, output_size) : 0;
        if (returned_) Deliver();
    }
    answered_.notify_all();
    return true;
}

void IoState::Retain() {
    std::lock_guard lock(mutex_);
    if (retained_++ == 0) self_ = shared_from_this();
}

void IoState::Release() {
    std::shared_ptr<IoState> last;  // may be the final reference: dropped after the unlock
    std::lock_guard lock(mutex_);
    if (--retained_ == 0) last = std::move(self_);
}

void IoState::MarkPending() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    answered_.notify_all();
}

void IoState::AwaitFirstAnswer() {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [this] { return pending_ || finished_; });
}

bool IoState::Finished() {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool IoState::Answered() {
    std::lock_guard lock(mutex_);
    return pending_ || finished_;
}

BOOL IoState::Return(LPDWORD bytes_returned) {
    std::lock_guard lock(mutex_);
    returned_ = true;
    if (!finished_) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (error_ != 0) {
        // Failed at once: the event stays unsignalled and the count untouched.
        std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(StatusFromError(error_), std::memory_order_release);
        SetLastError(error_);
        return FALSE;
    }
    if (bytes_returned != nullptr) *bytes_returned = count_;
    Deliver();
    return TRUE;
}

// Copies exactly the reported bytes back, fills the record, then signals.
void IoState::Deliver() {
    if (count_ != 0 && !in_place_) std::memcpy(caller_output_, output.bytes().data(), count_);
    std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).store(count_, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(StatusFromError(error_), std::memory_order_release);
    event_->Set();
}

IoCompletion::IoCompletion(std::shared_ptr<IoState> state) : state_(std::move(state)) {}
IoCompletion::IoCompletion(IoCompletion&&) noexcept = default;

IoCompletion& IoCompletion::operator=(IoCompletion&& other) noexcept {
    if (this != &other) {
        if (state_) state_->Finish(ERROR_OPERATION_ABORTED, 0);
        state_ = std::move(other.state_);
    }
    return *this;
}

IoCompletion::~IoCompletion() {
    if (state_) state_->Finish(ERROR_OPERATION_ABORTED, 0);
}

void IoCompletion::Complete(DWORD error, uint32_t count) {
    if (!state_) return;
    std::shared_ptr<IoState> state = std::move(state_);
    state_.reset();
    state->Finish(error, count);
}

}  // namespace gpcard::standin
