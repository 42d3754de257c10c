// One DeviceIoControl on the simulated card, from its submission to its
// end, as the wire client sees it (wire_client::Completion): the caller's
// OVERLAPPED and event, and the request's own output buffer for a reply that
// another thread reads or that comes after the caller has given up.  Ends as
// a request of the card's kernel driver ends: the record filled (Internal an
// NTSTATUS, InternalHigh the count), then the event signalled.
#pragma once

#include <windows.h>

#include "platform/wire_client/client.h"

namespace gpcard::simulation {

class OverlappedRequest final : public wire_client::Completion {
   public:
    // One heap block with room for the output; null without memory.  The
    // input is read from the caller's buffer while the request is sent,
    // inside the call.  Holds one reference, the caller's.
    static OverlappedRequest* Create(DWORD code, const void* input, DWORD input_size, void* output, DWORD output_size,
                                     OVERLAPPED* overlapped, HANDLE event);

    void Retain() override;
    void Release() override;
    bool Finish(uint32_t error, uint32_t count) override;
    bool FinishInPlace(uint32_t count) override;
    void MarkPending() override;
    bool Answered() override;

    // DeviceIoControl's result once the request is answered: success or a
    // failure at once (the event then stays unsignalled), or ERROR_IO_PENDING
    // with the end still to come.
    BOOL Return(LPDWORD returned);

    // The thread that issued it, for CancelIo.
    DWORD thread() const { return thread_; }
    bool Finished();

   private:
    OverlappedRequest(DWORD code, const void* input, DWORD input_size, void* output, DWORD output_size,
                      OVERLAPPED* overlapped, HANDLE event, uint8_t* system_output);
    ~OverlappedRequest() = default;
    bool End(uint32_t error, uint32_t count, bool in_place);
    void Deliver();

    OVERLAPPED* const overlapped_;
    const HANDLE event_;
    const DWORD thread_;
    LONG references_ = 1;
    SRWLOCK lock_{};
    bool pending_ = false;
    bool returned_ = false;
    bool finished_ = false;
    bool in_place_ = false;
    DWORD error_ = 0;
    DWORD count_ = 0;
};

// The driver's NTSTATUS of a request that ended with a Win32 error, as
// OVERLAPPED.Internal carries it, and back (what the I/O manager makes of
// it).  The wire carries Win32 errors; those a card's driver ends requests
// with go back to the NTSTATUS they come from, any other travels as
// NTSTATUS_FROM_WIN32.
ULONG_PTR StatusFromError(DWORD error);
DWORD ErrorFromStatus(ULONG_PTR status);

}  // namespace gpcard::simulation
