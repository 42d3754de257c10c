// Request dispatch: checks a request's payload lengths against its code,
// decodes the payload into a bus operation, answers at once when it can,
// and otherwise answers pending (or holds the call) and hands back what
// still waits, for the connection to finish.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bus.h"
#include "request_shapes.h"
#include "trace.h"

namespace gpsim {

struct Request {
    uint32_t id = 0;
    uint32_t code = 0;
    std::string input;
    uint32_t output_size = 0;
};

class ReplySink {
   public:
    virtual ~ReplySink() = default;
    virtual void Pending(uint32_t id) = 0;
    // data.size() is at most the request's output size; the sink keeps the
    // bytes (a large read's are not copied on their way out).
    virtual void Completed(uint32_t id, uint32_t error, Bytes data) = 0;
};

// A request that its first step left waiting.  Whoever keeps it steps the
// operation again (Bus::Continue) after changes of the bus and at its wake
// time, and passes the outcome to finish, which replies and traces.
struct WaitingRequest {
    std::shared_ptr<Operation> op;
    std::function<void(Outcome)> finish;
};

// A write whose large input is fed to its operation as it arrives.
struct PieceRequest {
    std::shared_ptr<PieceWrite> op;
    WaitingRequest waiting;
};

class Dispatcher {
   public:
    // Without a trace the bus makes no notes, which only the trace shows.
    Dispatcher(Bus& bus, Trace* trace) : bus_(bus), trace_(trace) { bus_.SetDescribing(trace_ != nullptr); }

    Bus& bus() { return bus_; }

    // Answers the request at once (nothing returned), or answers it pending
    // (or holds it) and returns what still waits.
    std::optional<WaitingRequest> Dispatch(Request request, int connection, Session& session, ReplySink& sink);
    // A request whose input of input_length bytes is too large to be kept
    // whole: a write gets an operation to feed the input to piece by piece;
    // anything else is refused (answered, nothing returned) and its input
    // is to be read and dropped.
    std::optional<PieceRequest> DispatchInPieces(uint32_t id, uint32_t code, uint32_t input_length,
                                                 uint32_t output_size, int connection, Session& session,
                                                 ReplySink& sink);
    // Answers a request with error without running it (a limit of the daemon).
    void Refuse(uint32_t id, uint32_t code, int connection, ReplySink& sink, uint32_t error, std::string note);

    // Addressed requests that used the address list another connection set:
    // the card keeps one list, so two clients that do not serialise their
    // addressed calls get each other's devices.
    uint64_t foreign_list_uses() const { return foreign_list_uses_; }

   private:
    // Where a request's completed reply goes.
    struct ReplyTo {
        uint32_t id = 0;
        uint32_t code = 0;
        uint32_t output_size = 0;
        ReplySink* sink = nullptr;
    };
    // Traces the request (when tracing) and replies with its outcome.
    void Complete(const ReplyTo& to, TraceEntry& entry, Outcome&& outcome);
    TraceEntry Entry(uint32_t id, uint32_t code, const gpcard::RequestShape* info, int connection);
    // Starts op: answered at once, or answered pending (when `pending`; held
    // otherwise) and handed back as what still waits.  Only a request that
    // waits is made shared and given a completion to keep.
    template <class Op>
    std::optional<WaitingRequest> Begin(Op op, bool pending, const ReplyTo& to, TraceEntry&& entry);

    void NoteListUse(int connection, TraceEntry& entry);

    Bus& bus_;
    Trace* trace_;
    int list_owner_ = -1;  // the connection that set the address list last
    uint64_t foreign_list_uses_ = 0;
};

}  // namespace gpsim
