// The bus model of the simulated card.  Each driver request becomes an
// Operation: Start runs it at once under the bus lock and either finishes it
// or leaves it waiting (for a device to talk, for SRQ, for time to pass);
// the daemon's loop steps it again with Continue, and Finish waits for it on
// the caller's thread (tests).  No sockets here, so the model
// is driven directly by tests.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bus_state.h"
#include "device_definition.h"
#include "driver_errors.h"
#include "response_bytes.h"

namespace gpsim {

struct Outcome {
    uint32_t error = gpcard::driver_error::kSuccess;
    Bytes data;        // output bytes, also with an error (a read cut short)
    std::string note;  // what happened, for the trace

    static Outcome Ok(Bytes data = {}, std::string note = {}) {
        return {gpcard::driver_error::kSuccess, std::move(data), std::move(note)};
    }
    static Outcome Fail(uint32_t error, std::string note, Bytes data = {}) {
        return {error, std::move(data), std::move(note)};
    }
};

// What one connection keeps: its staged input transfer and its byte count.
struct Session {
    struct Transfer {
        bool open = false;
        int talker = -1;
        uint64_t clear_count = 0;
        bool ended = false;
    } transfer;
    uint32_t last_count = 0;
};

// What a waiting operation's next step depends on besides its own times
// (deadline, wake), so that a change of anything else need not step it.
enum class WaitsFor {
    AnyChange,       // any change of the bus or the devices
    ServiceRequest,  // SRQ, notification and the stop only (SRQ and notify waits)
    Time,            // its own times and the stop only (pauses, settling delays)
    Output,          // a device's output queue, the devices' next event and the stop (reads)
};

class Operation {
   public:
    virtual ~Operation() = default;
    virtual WaitsFor waits_for() const { return WaitsFor::AnyChange; }
    // Under the bus lock: a value when the request is finished.
    std::optional<Outcome> Step(BusState& s, TimePoint now) {
        wake = TimePoint::max();  // each step sets its own again if it needs one
        if (!begun_) {
            begun_ = true;
            if (auto r = Begin(s, now)) return r;
        }
        return Attempt(s, now);
    }
    // The deadline has passed without an answer.
    virtual Outcome Expire(BusState& s, TimePoint now);
    // True when a step now would find what the last one found and wait on
    // (a read whose talker's output has not changed since): ContinueAll
    // then makes no step.
    virtual bool Unchanged(const BusState&, TimePoint) const { return false; }

    TimePoint deadline = TimePoint::max();
    TimePoint wake = TimePoint::max();  // a moment of its own to try again

   protected:
    // Once, when the request arrives: takes the address list it applies to.
    virtual std::optional<Outcome> Begin(BusState&, TimePoint) { return std::nullopt; }
    virtual std::optional<Outcome> Attempt(BusState& s, TimePoint now) = 0;

   private:
    bool begun_ = false;
};
using OperationPtr = std::unique_ptr<Operation>;

// A write whose input comes in pieces, as a large input arrives on its
// connection: the listeners are those of its arrival, the settle delay
// comes before the first byte, and EOI (with the write delimiter of a text)
// after the last.  Pieces wait in it while it may not yet send.
class PieceWrite : public Operation {
   public:
    // The next piece; last: the input ends with it.
    virtual void Add(std::string_view piece, bool last) = 0;
    // Bytes added and not yet put on the bus.
    virtual size_t Undelivered() const = 0;
};

enum class WriteKind {
    Text,             // IOCTL_GP_WRITE: write delimiter appended, EOI
    BusText,          // IOCTL_GP_WRITE_BUS: the same, to the listeners already addressed
    Raw,              // IOCTL_GP_TRANSFER_OUT: the bytes exactly, EOI with the last
    RawUnterminated,  // IOCTL_GP_TRANSFER_OUT_UNT: the bytes exactly, no EOI
};

enum class ReadKind {
    Addressed,     // IOCTL_GP_READ: ends at EOI or the read delimiter
    Unaddressed,   // IOCTL_GP_READ_1: the same from the talker of the list held
    Binary,        // IOCTL_GP_READ_2: from that talker, ends at EOI only
    Transfer,      // IOCTL_GP_TRANSFER_IN: binary; a full buffer is no error
    TransferNext,  // IOCTL_GP_TRANSFER_IN_NEXT: the next piece of a staged transfer
};

class Bus {
   public:
    Bus(const Bench& bench, uint64_t seed, CardConfig config = {});

    // One factory per request kind; the dispatcher has decoded the payload.
    OperationPtr GetResource();
    OperationPtr InPort(uint16_t port, int width);
    OperationPtr OutPort(uint16_t port, uint16_t value, int width);
    OperationPtr Init(uint16_t own_address);
    OperationPtr InterfaceClear();
    OperationPtr RemoteEnable();
    OperationPtr DeviceClear();
    OperationPtr Write(std::string bytes, WriteKind kind, Session& session);
    std::unique_ptr<PieceWrite> WriteInPieces(WriteKind kind, Session& session);
    OperationPtr GetMyAddress();
    OperationPtr SetAddressList(const std::array<uint8_t, 16>& record);
    OperationPtr Pause(uint32_t ms);  // IOCTL_GP_WAIT and IOCTL_GP_DELAY
    OperationPtr Trigger(bool all);
    OperationPtr WaitSrq(uint32_t ms, bool zero_waits_forever);
    OperationPtr SerialPoll();
    OperationPtr Read(ReadKind kind, uint32_t size, Session& session);
    OperationPtr ReadReset(Session& session);
    OperationPtr NotifyOff();
    OperationPtr NotifyOn();
    OperationPtr NotifyWait();
    OperationPtr GoToLocal();
    OperationPtr LocalLockout();
    OperationPtr SetTimeout(uint32_t ms);
    OperationPtr SetSettleDelay(uint32_t ms);
    OperationPtr GetCount(Session& session);
    OperationPtr SetDelimiters(uint32_t write_code, uint32_t read_code);
    OperationPtr TransferInit(Session& session);
    OperationPtr TransferEnd(Session& session);

    // The first step, at arrival: a value when the request is finished.
    std::optional<Outcome> Start(Operation& op);
    // How many operations have started, and when the last one did: the
    // event loop times its slices of requests by it, without a clock of its own.
    struct Starts {
        uint64_t count = 0;
        TimePoint last{};
    };
    Starts Started() const {
        return {start_count_.load(std::memory_order_relaxed),
                TimePoint(TimePoint::duration(last_start_.load(std::memory_order_relaxed)))};
    }
    // Waits until op finishes, its deadline passes, stop is requested
    // (ERROR_OPERATION_ABORTED) or the bus shuts down (the same).
    Outcome Finish(Operation& op, std::stop_token stop = {});
    // Without waiting, for a caller that keeps its waiting operations itself:
    // one more step of an operation Start left waiting; a value when it has
    // finished (its deadline passed, or the bus is shutting down).
    std::optional<Outcome> Continue(Operation& op);
    // Continue for many operations at once, under one lock and one advance of
    // the devices: results[i] is ops[i]'s outcome if it finished.  Returns
    // the moment by which those still waiting must be stepped again.
    TimePoint ContinueAll(const std::vector<Operation*>& ops, std::vector<std::optional<Outcome>>& results);
    // Counts the changes of the bus: an operation that waits needs another
    // step only after a change, or at its wake time.
    uint64_t version() {
        std::lock_guard lock(mutex_);
        return version_;
    }
    // What a keeper of waiting operations looks at before stepping them:
    // `version` counts every change, `service_version` only the changes of
    // what WaitsFor::ServiceRequest depends on (SRQ, notification, the stop),
    // `output_version` the changes of the devices' output queues
    // (WaitsFor::Output), and the devices change of their own accord at
    // `next_event`.
    struct Versions {
        uint64_t version = 0;
        uint64_t service_version = 0;
        uint64_t output_version = 0;
        TimePoint next_event = TimePoint::max();
        bool stopping = false;  // every wait is to end now
    };
    Versions Observe();
    // The steps ContinueAll has made, without those it found Unchanged: what
    // waiting requests cost the loop (tests).
    uint64_t Continued() {
        std::lock_guard lock(mutex_);
        return continued_;
    }

    Outcome Run(Operation& op, std::stop_token stop = {}) {
        if (auto r = Start(op)) return *r;
        return Finish(op, stop);
    }
    Outcome Run(const OperationPtr& op) { return Run(*op); }

    // Ends every wait with ERROR_OPERATION_ABORTED; later requests get it too.
    void Shutdown();
    // Whether outcomes carry their notes (the trace's), as they do at first.
    void SetDescribing(bool on);

    // Runs f on the state under the lock (tests, trace).
    template <typename F>
    auto Inspect(F f) {
        std::lock_guard lock(mutex_);
        state_.Advance(Clock::now());
        return f(state_);
    }

   private:
    // Under the lock: one step of op, and its expiry once its deadline has
    // passed; a value when it has finished.
    std::optional<Outcome> StepOrExpire(Operation& op, TimePoint now);
    // Under the lock: tells the waiters that the bus has changed.
    void Changed();
    // Under the lock: counts a change of what service-request waits see.
    void NoteService();

    std::mutex mutex_;
    std::condition_variable_any changed_;
    size_t finishing_ = 0;  // callers of Finish asleep on changed_
    // Written under the lock, read without it: a hint for timing, not state.
    std::atomic<uint64_t> start_count_{0};
    std::atomic<TimePoint::rep> last_start_{0};
    uint64_t version_ = 0;
    uint64_t service_version_ = 0;
    uint64_t service_seen_ = 0;  // that state, packed, as last counted
    uint64_t continued_ = 0;
    BusState state_;
};

}  // namespace gpsim
