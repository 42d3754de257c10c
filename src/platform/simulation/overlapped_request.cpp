#include "overlapped_request.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace gpcard::simulation {

namespace {

class Locked {
   public:
    explicit Locked(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~Locked() { ReleaseSRWLockExclusive(&lock_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    SRWLOCK& lock_;
};

struct StatusOfError {
    DWORD error;
    ULONG_PTR status;
};
constexpr StatusOfError kStatusOfError[] = {
    {ERROR_INVALID_FUNCTION, 0xC0000010},      // STATUS_INVALID_DEVICE_REQUEST
    {ERROR_NOT_ENOUGH_MEMORY, 0xC0000017},     // STATUS_NO_MEMORY
    {ERROR_NOT_READY, 0xC00000A3},             // STATUS_DEVICE_NOT_READY
    {ERROR_GEN_FAILURE, 0xC0000001},           // STATUS_UNSUCCESSFUL
    {ERROR_INVALID_PARAMETER, 0xC000000D},     // STATUS_INVALID_PARAMETER
    {ERROR_INSUFFICIENT_BUFFER, 0xC0000023},   // STATUS_BUFFER_TOO_SMALL
    {ERROR_OPERATION_ABORTED, 0xC0000120},     // STATUS_CANCELLED
    {ERROR_IO_DEVICE, 0xC0000185},             // STATUS_IO_DEVICE_ERROR
    {ERROR_DEVICE_NOT_CONNECTED, 0xC000009D},  // STATUS_DEVICE_NOT_CONNECTED
};
constexpr ULONG_PTR kFromWin32 = 0xC0070000;  // NTSTATUS_FROM_WIN32

// The output buffer follows the object, aligned as the heap aligns blocks.
constexpr std::size_t kOutputOffset = (sizeof(OverlappedRequest) + 15) & ~std::size_t{15};

}  // namespace

ULONG_PTR StatusFromError(DWORD error) {
    if (error == 0) return 0;
    for (const StatusOfError& e : kStatusOfError)
        if (e.error == error) return e.status;
    return kFromWin32 | (error & 0xFFFF);
}

DWORD ErrorFromStatus(ULONG_PTR status) {
    for (const StatusOfError& e : kStatusOfError)
        if (e.status == status) return e.error;
    return (status & 0xFFFF0000) == kFromWin32 ? status & 0xFFFF : ERROR_INVALID_FUNCTION;
}

OverlappedRequest::OverlappedRequest(DWORD code, const void* input, DWORD input_size, void* output, DWORD output_size,
                                     OVERLAPPED* overlapped, HANDLE event, uint8_t* system_output)
    : Completion(code, output_size, static_cast<uint8_t*>(output), overlapped),
      overlapped_(overlapped),
      event_(event),
      thread_(GetCurrentThreadId()) {
    SetBuffers({static_cast<const uint8_t*>(input), input_size}, system_output);
}

OverlappedRequest* OverlappedRequest::Create(DWORD code, const void* input, DWORD input_size, void* output,
                                             DWORD output_size, OVERLAPPED* overlapped, HANDLE event) {
    if (output_size > SIZE_MAX - kOutputOffset) return nullptr;
    void* block = std::malloc(kOutputOffset + output_size);
    if (block == nullptr) return nullptr;
    uint8_t* const system_output = static_cast<uint8_t*>(block) + kOutputOffset;
    return ::new (block)
        OverlappedRequest(code, input, input_size, output, output_size, overlapped, event, system_output);
}

void OverlappedRequest::Retain() { InterlockedIncrement(&references_); }

void OverlappedRequest::Release() {
    if (InterlockedDecrement(&references_) != 0) return;
    this->~OverlappedRequest();
    std::free(this);
}

bool OverlappedRequest::Finish(uint32_t error, uint32_t count) { return End(error, count, false); }

bool OverlappedRequest::FinishInPlace(uint32_t count) { return End(0, count, true); }

bool OverlappedRequest::End(uint32_t error, uint32_t count, bool in_place) {
    Locked locked(lock_);
    if (finished_) return false;
    finished_ = true;
    in_place_ = in_place;
    error_ = error;
    count_ = error == 0 ? (count < OutputSize() ? count : OutputSize()) : 0;
    if (returned_) Deliver();
    return true;
}

void OverlappedRequest::MarkPending() {
    Locked locked(lock_);
    pending_ = true;
}

bool OverlappedRequest::Answered() {
    Locked locked(lock_);
    return pending_ || finished_;
}

bool OverlappedRequest::Finished() {
    Locked locked(lock_);
    return finished_;
}

// Windows resets the event when the request starts.  Nothing can see it
// before the call returns, so the reset is made here, and only where it
// shows: a request that succeeded at once signals the event anyway, and
// under Wine each event call is a round trip to its server.  The end of a
// pending request (Deliver) takes this lock, so it cannot come between.
BOOL OverlappedRequest::Return(LPDWORD returned) {
    Locked locked(lock_);
    returned_ = true;
    if (!finished_) {
        ResetEvent(event_);
        // As Windows does for a request that its driver pends.
        if (returned != nullptr) *returned = 0;
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (error_ != 0) {
        ResetEvent(event_);
        std::atomic_ref<ULONG_PTR>(overlapped_->Internal).store(StatusFromError(error_), std::memory_order_release);
        SetLastError(error_);
        return FALSE;
    }
    if (returned != nullptr) *returned = count_;
    Deliver();
    return TRUE;
}

// Exactly the reported bytes go back, the record is filled, then the event
// is signalled; the caller's buffer and record are not touched after that.
void OverlappedRequest::Deliver() {
    if (count_ != 0 && !in_place_) std::memcpy(CallerOutput(), SystemOutput(), count_);
    std::atomic_ref<ULONG_PTR>(overlapped_->InternalHigh).store(count_, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(overlapped_->Internal).store(StatusFromError(error_), std::memory_order_release);
    SetEvent(event_);
}

}  // namespace gpcard::simulation
