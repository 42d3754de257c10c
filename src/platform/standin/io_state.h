// One device-control request from submission to completion, shared by the
// caller's DeviceIoControl, the driver's completion, cancels and closes.  The
// system buffers live here, so they stay valid until the last of those lets
// go, however the request ended for the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "events.h"
#include "platform/wire_client/client.h"
#include "platform/wire_client/counted.h"
#include "windows.h"

namespace gpcard::standin {

// An NTSTATUS made from a Win32 error, as OVERLAPPED.Internal carries it.
constexpr DWORD StatusFromError(DWORD error) { return error == 0 ? 0 : 0xC0070000u | (error & 0xFFFFu); }
constexpr DWORD ErrorFromStatus(DWORD status) {
    return (status & 0xFFFF0000u) == 0xC0070000u ? (status & 0xFFFFu) : ERROR_INVALID_FUNCTION;
}

class SystemBuffer {
   public:
    SystemBuffer() = default;
    ~SystemBuffer();
    SystemBuffer(const SystemBuffer&) = delete;
    SystemBuffer& operator=(const SystemBuffer&) = delete;
    // Zero-filled unless `zeroed` is false (for a driver whose count says
    // which bytes are copied back); false when there is no memory.
    bool Allocate(std::size_t size, bool zeroed = true) {
        if (size > kInlineSize) return AllocateApart(size, zeroed);
        data_ = inline_;
        size_ = size;
        if (zeroed && size != 0) std::memset(inline_, 0, size);
        return true;
    }
    std::span<uint8_t> bytes() { return {data_, size_}; }

   private:
    // Most requests carry a few bytes each way: those stay inside the
    // request, with no allocation of their own.
    static constexpr std::size_t kInlineSize = 64;

    bool AllocateApart(std::size_t size, bool zeroed);

    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    alignas(16) uint8_t inline_[kInlineSize];
};

class IoState;
// A counted reference to a request record.
using IoRef = wire_client::Counted<IoState>;

// Also the completion target of a driver connection (wire_client::Client),
// which holds it by reference count while the driver owes its reply.  One
// count, the record's own, serves the caller, the driver's completion and the
// connection alike; the last Release frees it.
class IoState final : public wire_client::Completion {
   public:
    // With its system buffers (the output zero-filled if `zeroed`); null
    // when there is no memory for it.
    static IoRef Make(DWORD code, LPOVERLAPPED overlapped, DWORD input_size, void* caller_output, DWORD output_size,
                      bool zeroed, std::shared_ptr<Event> event);
    IoState(DWORD request_code, LPOVERLAPPED record, void* caller_output, DWORD output_bytes,
            std::shared_ptr<Event> event);
    // Destroyed by its last Release alone, never as a Completion; virtual
    // only as every class with virtual members has it.
    virtual ~IoState() = default;
    IoState(const IoState&) = delete;
    IoState& operator=(const IoState&) = delete;

    const LPOVERLAPPED overlapped;
    SystemBuffer input;
    SystemBuffer output;

    // Ends the request with a Windows error (0: success) and the count of
    // output bytes, clamped to the output size.  Only the first call counts;
    // it returns whether it was this one.
    bool Finish(uint32_t error, uint32_t count) override;
    // As Finish, for a successful request whose output its caller's own
    // thread has already put into the caller's buffer, inside the call.
    bool FinishInPlace(uint32_t count) override;
    // The driver's first answer is in and the request stays pending.
    void MarkPending() override;
    // Blocks until the request is pending or finished.
    void AwaitFirstAnswer();
    bool Finished();
    // Pending or finished: DeviceIoControl may return.
    bool Answered() override;

    // Before submission, as the request starts.
    void ResetEvent() { event_->Reset(); }

    // DeviceIoControl's result once the first answer is in: immediate success
    // or failure, or ERROR_IO_PENDING with the completion still to come.
    BOOL Return(LPDWORD bytes_returned);

    // The rest of wire_client::Completion, for a driver connection too.
    // Taking a reference needs no order: the taker already holds one.
    void Retain() override { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() override {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
    }

   private:
    // The request's state word: the first end claims it, then fills in its
    // outcome and marks it finished; whichever of the end and the caller's
    // return comes second delivers; kEnded when the first end is done.  No lock: a lone caller's request costs
    // a few atomic operations, and a thread asleep in AwaitFirstAnswer is
    // woken through the word only when it says so.
    static constexpr uint32_t kClaimed = 1, kFinished = 2, kPending = 4, kReturned = 8, kWaiter = 16, kEnded = 32;

    void Deliver();
    bool End(DWORD error, uint32_t count, bool in_place);
    void Destroy();
    // Sets bits and wakes a thread in AwaitFirstAnswer; the old word.
    uint32_t Mark(uint32_t bits);

    const std::shared_ptr<Event> event_;
    std::atomic<uint32_t> state_{0};
    // Written by the claiming end before kFinished, read after it.
    bool in_place_ = false;
    DWORD error_ = 0;
    uint32_t count_ = 0;
    // The references: DeviceIoControl's from Make, then the driver's or the
    // connection's while they may still end the request.
    std::atomic<uint32_t> refs_{1};
};

}  // namespace gpcard::standin
