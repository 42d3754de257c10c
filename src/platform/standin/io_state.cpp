#include "io_state.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "driver.h"
#include "kept_blocks.h"
#include "platform/wire_client/futex.h"

namespace gpcard::standin {

SystemBuffer::~SystemBuffer() {
    if (data_ != inline_) std::free(data_);
}

bool SystemBuffer::AllocateApart(std::size_t size, bool zeroed) {
    data_ = static_cast<uint8_t*>(zeroed ? std::calloc(size, 1) : std::malloc(size));
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
}

IoRef IoState::Make(DWORD code, LPOVERLAPPED overlapped, DWORD input_size, void* caller_output, DWORD output_size,
                    bool zeroed, std::shared_ptr<Event> event) {
    void* memory;
    try {
        memory = KeptAllocator<IoState>().allocate(1);
    } catch (const std::bad_alloc&) {
        return {};
    }
    IoRef made = IoRef::Adopt(new (memory) IoState(code, overlapped, caller_output, output_size, std::move(event)));
    if (!made->input.Allocate(input_size) || !made->output.Allocate(output_size, zeroed)) return {};
    made->SetBuffers({made->input.bytes().data(), made->input.bytes().size()}, made->output.bytes().data());
    return made;
}

void IoState::Destroy() {
    this->~IoState();
    KeptAllocator<IoState>().deallocate(this, 1);
}

IoState::IoState(DWORD request_code, LPOVERLAPPED record, void* caller_output, DWORD output_bytes,
                 std::shared_ptr<Event> event)
    : Completion(request_code, output_bytes, static_cast<uint8_t*>(caller_output), record),
      overlapped(record),
      event_(std::move(event)) {}

bool IoState::Finish(uint32_t error, uint32_t count) { return End(error, count, false); }

bool IoState::FinishInPlace(uint32_t count) { return End(0, count, true); }

uint32_t IoState::Mark(uint32_t bits) {
    const uint32_t old = state_.fetch_or(bits, std::memory_order_acq_rel);
    if (old & kWaiter) wire_client::FutexWakeAll(state_);
    return old;
}

bool IoState::End(DWORD error, uint32_t count, bool in_place) {
    if (state_.fetch_or(kClaimed, std::memory_order_acquire) & kClaimed) {
        // The end that came first is done before this one returns (a cancel
        // that finds nothing to cancel finds the record complete).
        while (!(state_.load(std::memory_order_acquire) & kEnded)) sched_yield();
        return false;
    }
    in_place_ = in_place;
    error_ = error;
    count_ = error == 0 ? std::min<uint32_t>(count, OutputSize()) : 0;
    if (Mark(kFinished) & kReturned) Deliver();
    state_.fetch_or(kEnded, std::memory_order_release);
    return true;
}

void IoState::MarkPending() { Mark(kPending); }

void IoState::AwaitFirstAnswer() {
    for (;;) {
        const uint32_t seen = state_.load(std::memory_order_acquire);
        if (seen & (kPending | kFinished)) return;
        if (!(seen & kWaiter)) {
            state_.fetch_or(kWaiter, std::memory_order_relaxed);
            continue;
        }
        wire_client::FutexWait(state_, seen);
    }
}

bool IoState::Finished() { return (state_.load(std::memory_order_acquire) & kFinished) != 0; }

bool IoState::Answered() { return (state_.load(std::memory_order_acquire) & (kPending | kFinished)) != 0; }

BOOL IoState::Return(LPDWORD bytes_returned) {
    if (!(state_.fetch_or(kReturned, std::memory_order_acq_rel) & kFinished)) {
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
    if (count_ != 0 && !in_place_) std::memcpy(CallerOutput(), SystemOutput(), count_);
    std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).store(count_, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(StatusFromError(error_), std::memory_order_release);
    event_->Set();
}

IoCompletion::IoCompletion(IoState& state) : state_(&state) { state.Retain(); }
IoCompletion::IoCompletion(IoCompletion&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

IoCompletion& IoCompletion::operator=(IoCompletion&& other) noexcept {
    if (this != &other) {
        Complete(ERROR_OPERATION_ABORTED, 0);
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

IoCompletion::~IoCompletion() { Complete(ERROR_OPERATION_ABORTED, 0); }

void IoCompletion::Complete(DWORD error, uint32_t count) {
    if (state_ == nullptr) return;
    IoState* const state = state_;
    state_ = nullptr;
    state->Finish(error, count);
    state->Release();
}

}  // namespace gpcard::standin
