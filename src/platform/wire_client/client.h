// The client end of a driver connection (docs/driver-protocol.md), the same
// on every system: framing, the requests owed a reply, replies in any order,
// the caller that reads its own reply, cancels, a lost connection and the
// staging buffer.  What differs per system is under it: the byte stream
// (Transport) and the locks, condition waits and the thread (sync.h).
// Built with and without exceptions and RTTI; it allocates with malloc only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sync.h"

namespace gpcard::wire_client {

struct ConstBytes {
    const uint8_t* data;
    std::size_t size;
};

// One device-control request as the connection sees it, from its submission
// to its end: the stand-in's IoState, or an OVERLAPPED and its event.
// Reference counted: the connection holds a reference from Submit until the
// reply (or the end of the connection), possibly after its caller has gone.
// What the request is stays fixed from its making and is read here without
// a virtual call; how it ends is the implementation's.
class Completion {
   public:
    virtual void Retain() = 0;
    virtual void Release() = 0;

    uint32_t RequestCode() const { return code_; }
    ConstBytes Input() const { return input_; }
    uint32_t OutputSize() const { return output_size_; }
    // OutputSize() bytes owned by the request, valid while it is retained.
    uint8_t* SystemOutput() const { return system_output_; }
    // The caller's buffer: written only by the caller's own thread, inside
    // Submit, before FinishInPlace.
    uint8_t* CallerOutput() const { return caller_output_; }
    // What a cancel names it by (its OVERLAPPED); never dereferenced here.
    const void* CancelKey() const { return cancel_key_; }

    // Ends the request with a Windows error (0: success) and the count of
    // bytes in SystemOutput().  Only the first end counts; returns whether
    // it was this one.  May signal the caller's event.
    virtual bool Finish(uint32_t error, uint32_t count) = 0;
    // As Finish(0, count) for output already in CallerOutput().
    virtual bool FinishInPlace(uint32_t count) = 0;
    // The driver said the request stays pending: its caller may return.
    virtual void MarkPending() = 0;
    // Pending or finished.
    virtual bool Answered() = 0;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

   protected:
    Completion(uint32_t code, uint32_t output_size, uint8_t* caller_output, const void* cancel_key)
        : code_(code), output_size_(output_size), caller_output_(caller_output), cancel_key_(cancel_key) {}
    ~Completion() = default;
    // The request's own buffers, once they are made (before submission).
    void SetBuffers(ConstBytes input, uint8_t* system_output) {
        input_ = input;
        system_output_ = system_output;
    }

   private:
    const uint32_t code_;
    const uint32_t output_size_;
    uint8_t* const caller_output_;
    const void* const cancel_key_;
    ConstBytes input_{nullptr, 0};
    uint8_t* system_output_ = nullptr;
};

// A connected byte stream, non-blocking underneath; every call but Wake and
// Shut comes from one thread at a time for each direction (the core holds
// the role).  Unix or TCP socket with an eventfd on Linux; a Winsock socket
// and an event on Windows.
class Transport {
   public:
    virtual ~Transport() = default;

    enum class Io { Done, WouldBlock, Lost };
    enum class Wait { Ready, Woken, TimedOut, Lost };

    // Sends what the stream takes now of parts[0..count), in order; Done with
    // *sent (may be less than the total, may be 0 only with WouldBlock).
    virtual Io Send(const ConstBytes* parts, int count, std::size_t* sent) = 0;
    // Until the stream takes more (Ready), or it is shut or broken (Lost).
    virtual Wait AwaitWritable() = 0;
    // Reads what is there, up to size bytes: Done with *got > 0; Lost at the
    // end of the stream too.
    virtual Io Receive(uint8_t* into, std::size_t size, std::size_t* got) = 0;
    // Until there is something to read (Ready, also the end of the stream),
    // Wake is called (Woken), timeout_ms passes (TimedOut; -1 waits for
    // ever), or the stream breaks (Lost).
    virtual Wait AwaitReadable(int timeout_ms) = 0;
    // Makes one AwaitReadable, in progress or the next, return Woken.
    virtual void Wake() = 0;
    // Ends both directions: every wait returns at once, the peer sees the end.
    virtual void Shut() = 0;
    // The background reader's first act, on its own thread: whatever the
    // system keeps per thread for the stream is made now, at the start, not
    // at the first reply it happens to read.
    virtual void PrepareReaderThread() {}
};

// Sends all of parts (blocking, through AwaitWritable); false when lost.
bool SendAll(Transport& transport, const ConstBytes* parts, int count);
// Reads exactly size bytes, waiting at most timeout_ms for each part; false
// when lost, timed out or shut.
bool ReceiveExactly(Transport& transport, uint8_t* into, std::size_t size, int timeout_ms);

// One connection to a driver.  Callers send their requests themselves;
// replies are read by whoever holds the read role: a caller waiting for its
// own reply takes it when free (no thread hand-off for a lone caller), the
// background reader only when replies are owed and no caller waits.
class Client {
   public:
    // Takes the transport over; it is deleted with the client.
    explicit Client(Transport* transport);
    ~Client();  // Close(), unless Abandon()ed
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the background reader; false when no thread can be made.
    bool Start();

    enum class Refusal : uint32_t {
        None = 0,
        Lost = 1167,   // ERROR_DEVICE_NOT_CONNECTED
        Closed = 6,    // ERROR_INVALID_HANDLE
        NoMemory = 8,  // ERROR_NOT_ENOUGH_MEMORY
    };
    // Sends the request and returns once it is answered (pending or
    // finished; the completion says which), with None.  Otherwise the request
    // was not taken, nothing of it has reached the driver, and the reason is
    // the Windows error to set.
    Refusal Submit(Completion* request);
    // Ends the outstanding requests named by key (all with null) as aborted
    // (ERROR_OPERATION_ABORTED); false when there was none.
    bool Cancel(const void* key);
    // Ends every outstanding request as aborted, shuts the stream and joins
    // the reader.  Later submissions get Closed.
    void Close();
    // For the child of a fork, where the reader thread and any lock holder
    // do not exist: afterwards the client touches no lock, thread or
    // completion again; its destructor only deletes the transport (whose
    // destructor must then just release its own descriptors) and leaves the
    // rest of the parent's image be.
    void Abandon();

   private:
    struct Impl;
    Impl* impl_ = nullptr;
};

}  // namespace gpcard::wire_client
