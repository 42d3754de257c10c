/*
 * Turns a numbered request into a bus operation and sees it through to its reply and trace entry.
 * A request is matched to its shape, its lengths are checked, and only then is its payload read
 * and the operation started. One that finishes or fails at once is answered on the spot and yields
 * nullopt; otherwise the caller gets the operation with a function that completes it later. Large
 * writes take a parallel path whose input follows in pieces. The dispatcher also remembers which
 * connection last set the shared address list, to count its use by others.
 */
#include "dispatcher.h"

#include <array>
#include <cstdio>
#include <memory>

#include "hex_text.h"
#include "protocol.h"
#include "request_shapes.h"

namespace gpsim {

namespace {

using namespace gpcard;
using gptext::Hex;

// Empty when the lengths are those the library sends for the code.
std::string CheckLengths(const gpcard::RequestShape& info, const Request& r) {
    // DescribePayload and MakeOperation read fixed offsets of the input without looking at its
    // size, so this check has to come before both of them.
    const size_t in = r.input.size();
    switch (info.input) {
        case gpcard::InputRule::None:
            if (in != 0) return "input of " + std::to_string(in) + " bytes, none expected";
            break;
        case gpcard::InputRule::Exact:
            if (in != info.inputSize)
                return "input of " + std::to_string(in) + " bytes, " + std::to_string(info.inputSize) + " expected";
            break;
        case gpcard::InputRule::Terminated:
            // Only the last byte is looked at. A NUL further forward passes, and TextBeforeNul
            // later cuts the text there.
            if (in == 0 || r.input.back() != '\0') return "text input must end with a NUL byte";
            break;
        case gpcard::InputRule::Any:
            break;
    }
    switch (info.output) {
        case gpcard::OutputRule::None:
            if (r.output_size != 0) return "output of " + std::to_string(r.output_size) + " bytes, none expected";
            break;
        case gpcard::OutputRule::Exact:
            if (r.output_size != info.outputSize)
                return "output of " + std::to_string(r.output_size) + " bytes, " + std::to_string(info.outputSize) +
                       " expected";
            break;
        case gpcard::OutputRule::Any:
            break;
    }
    return {};
}

// Input "ab\0cd\0" gives "ab". With no NUL, find returns npos and the whole input is kept.
std::string TextBeforeNul(const std::string& input) { return input.substr(0, input.find('\0')); }

// Makes the trace's text for a request's input. It shows what will be used of it: bus text only up
// to its NUL, raw data whole.
std::string DescribePayload(const gpcard::RequestShape& info, const Request& r) {
    const std::string& in = r.input;
    switch (info.code) {
        case IOCTL_GP_WRITE:
        case IOCTL_GP_WRITE_BUS:
            return ShowBytes(TextBeforeNul(in));
        case IOCTL_GP_TRANSFER_OUT:
        case IOCTL_GP_TRANSFER_OUT_UNT:
            return ShowBytes(in);
        case IOCTL_GP_SET_ADDRESS_LIST: {
            size_t end = in.find(static_cast<char>(AddressListEnd));
            // Shows the list through its end byte and the one byte after it, and leaves out the
            // rest of the record: an end byte at index 3 shows 5 bytes. At index 15 of a 16-byte
            // record the minimum stops it at 16. Without an end byte everything is shown.
            return ShowBytes(in.substr(0, end == std::string::npos ? in.size() : std::min(in.size(), end + 2)));
        }
        case IOCTL_GP_WAIT:
        case IOCTL_GP_WAIT_SRQ:
        case IOCTL_GP_WAIT_SRQ_B:
        case IOCTL_GP_SET_TIMEOUT:
            return std::to_string(LoadLe32(in.data())) + " ms";
        case IOCTL_GP_DELAY:
        case IOCTL_GP_SET_DELAY:
            return std::to_string(LoadLe32(in.data()));
        case IOCTL_GP_SET_DELIMITER:
            return "(" + std::to_string(LoadLe32(in.data())) + ", " + std::to_string(LoadLe32(in.data() + 4)) + ")";
        case IOCTL_GP_IN_BYTE:
        case IOCTL_GP_IN_WORD:
            return "port " + Hex(LoadLe16(in.data()));
        case IOCTL_GP_OUT_BYTE:
            return "port " + Hex(LoadLe16(in.data())) + " value " + Hex(static_cast<uint8_t>(in[2]));
        case IOCTL_GP_OUT_WORD:
            return "port " + Hex(LoadLe16(in.data())) + " value " + Hex(LoadLe16(in.data() + 2));
        case IOCTL_GP_INIT:
            return "address " + std::to_string(LoadLe16(in.data()));
        default:
            break;
    }
    // Requests without a case above but with a free output size, such as the reads, show how much
    // the caller asked for.
    if (info.output == gpcard::OutputRule::Any) return "size " + std::to_string(r.output_size);
    return {};
}

// Chooses the requests whose returned bytes are device data worth showing in the trace; the others
// are described by their note alone.
bool ShowsOutput(uint32_t code) {
    switch (code) {
        case IOCTL_GP_READ:
        case IOCTL_GP_READ_1:
        case IOCTL_GP_READ_2:
        case IOCTL_GP_TRANSFER_IN:
        case IOCTL_GP_TRANSFER_IN_NEXT:
            return true;
        default:
            return false;
    }
}

// Only builds the operation; nothing happens on the bus until Begin starts it. Begin dereferences
// the result, so a code that has a shape needs a case here too, or it would get the nullptr of the
// default.
OperationPtr MakeOperation(Bus& bus, const Request& r, Session& session) {
    const std::string& in = r.input;
    switch (r.code) {
        case IOCTL_GP_GET_RESOURCE:
            return bus.GetResource();
        case IOCTL_GP_IN_BYTE:
            return bus.InPort(LoadLe16(in.data()), 1);
        case IOCTL_GP_IN_WORD:
            return bus.InPort(LoadLe16(in.data()), 2);
        case IOCTL_GP_OUT_BYTE:
            return bus.OutPort(LoadLe16(in.data()), static_cast<uint8_t>(in[2]), 1);
        case IOCTL_GP_OUT_WORD:
            return bus.OutPort(LoadLe16(in.data()), LoadLe16(in.data() + 2), 2);
        case IOCTL_GP_INIT:
            return bus.Init(LoadLe16(in.data()));
        case IOCTL_GP_CLEAR_INTERFACE:
            return bus.InterfaceClear();
        case IOCTL_GP_REMOTE_ENABLE:
            return bus.RemoteEnable();
        case IOCTL_GP_DEVICE_CLEAR:
            return bus.DeviceClear();
        case IOCTL_GP_WRITE:
            // The NUL is cut off here because the write appends its delimiter to these bytes:
            // "ab\0" with delimiter code 1 goes out as "ab\r\n".
            return bus.Write(TextBeforeNul(in), WriteKind::Text, session);
        case IOCTL_GP_GET_MY_ADDRESS:
            return bus.GetMyAddress();
        case IOCTL_GP_SET_ADDRESS_LIST: {
            std::array<uint8_t, 16> record{};
            // Reads 16 bytes whatever the input holds, so the shape of this code must demand at
            // least that length.
            for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(in[i]);
            return bus.SetAddressList(record);
        }
        case IOCTL_GP_WAIT:
            return bus.Pause(LoadLe32(in.data()));
        case IOCTL_GP_TRIGGER_ALL:
            return bus.Trigger(true);
        case IOCTL_GP_TRIGGER:
            return bus.Trigger(false);
        case IOCTL_GP_WAIT_SRQ:
            // A time of 0 means look once and fail if there is no SRQ; for IOCTL_GP_WAIT_SRQ_B the
            // same 0 means wait without limit.
            return bus.WaitSrq(LoadLe32(in.data()), false);
        case IOCTL_GP_SERIAL_POLL:
        case IOCTL_GP_SERIAL_POLL_1:
            return bus.SerialPoll();
        case IOCTL_GP_READ:
            return bus.Read(ReadKind::Addressed, r.output_size, session);
        case IOCTL_GP_SRQ_NOTIFY_OFF:
            return bus.NotifyOff();
        case IOCTL_GP_SRQ_NOTIFY_ON:
            return bus.NotifyOn();
        case IOCTL_GP_SRQ_NOTIFY_WAIT:
            return bus.NotifyWait();
        case IOCTL_GP_GO_TO_LOCAL:
            return bus.GoToLocal();
        case IOCTL_GP_LOCAL_LOCKOUT:
            return bus.LocalLockout();
        case IOCTL_GP_WAIT_SRQ_B:
            return bus.WaitSrq(LoadLe32(in.data()), true);
        case IOCTL_GP_SET_TIMEOUT:
            return bus.SetTimeout(LoadLe32(in.data()));
        case IOCTL_GP_DELAY:
            return bus.Pause(LoadLe32(in.data()));
        case IOCTL_GP_SET_DELAY:
            return bus.SetSettleDelay(LoadLe32(in.data()));
        case IOCTL_GP_GET_COUNT:
            return bus.GetCount(session);
        case IOCTL_GP_SET_DELIMITER:
            return bus.SetDelimiters(LoadLe32(in.data()), LoadLe32(in.data() + 4));
        case IOCTL_GP_TRANSFER_OUT:
            // Raw data keeps its NULs and gets no delimiter; it ends with EOI, which
            // RawUnterminated leaves out.
            return bus.Write(in, WriteKind::Raw, session);
        case IOCTL_GP_TRANSFER_IN:
            return bus.Read(ReadKind::Transfer, r.output_size, session);
        case IOCTL_GP_TRANSFER_IN_INIT:
            return bus.TransferInit(session);
        case IOCTL_GP_TRANSFER_IN_NEXT:
            return bus.Read(ReadKind::TransferNext, r.output_size, session);
        case IOCTL_GP_TRANSFER_IN_END:
            return bus.TransferEnd(session);
        case IOCTL_GP_TRANSFER_OUT_UNT:
            return bus.Write(in, WriteKind::RawUnterminated, session);
        case IOCTL_GP_WRITE_BUS:
            return bus.Write(TextBeforeNul(in), WriteKind::BusText, session);
        case IOCTL_GP_READ_1:
            return bus.Read(ReadKind::Unaddressed, r.output_size, session);
        case IOCTL_GP_READ_2:
            return bus.Read(ReadKind::Binary, r.output_size, session);
        case IOCTL_GP_READ_RESET:
            return bus.ReadReset(session);
        default:
            return nullptr;
    }
}

}  // namespace

// Without a trace the entry holds just the connection and the id. A code without a shape is still
// traceable, since its name becomes "code" and the number in hex.
TraceEntry Dispatcher::Entry(uint32_t id, uint32_t code, const gpcard::RequestShape* info, int connection) {
    TraceEntry entry;
    entry.connection = connection;
    entry.id = id;
    if (!trace_) return entry;  // what only the trace shows is not made
    entry.arrived = Clock::now();
    entry.name = info ? std::string(info->name) : "code " + Hex(code);
    return entry;
}

// Every reply made here goes through this function, whether the request was refused, finished at
// once or had to wait. It uses up the outcome and the entry's note, so it is to be called once per
// request.
void Dispatcher::Complete(const ReplyTo& to, TraceEntry& e, Outcome&& o) {
    // Done before tracing, so the trace shows no more output than the client's buffer can take.
    o.data.Truncate(to.output_size);
    // Traced before the reply goes out, so that the trace never shows a
    // request after one its client sent only once this one was answered.
    if (trace_) {
        e.finished = Clock::now();
        e.error = o.error;
        // The error is not tested here: a read that timed out still carries the bytes it had
        // taken, and the trace shows them although the reply leaves them out.
        if (ShowsOutput(to.code) && !o.data.empty())
            e.output = o.data.head().empty() ? ShowBytes(o.data.tail()) : ShowBytes(o.data.str());
        // The entry's own note comes first, for example "address list set by connection 2; no
        // talker addressed". If either is empty the other stands alone, without the separator.
        e.note = e.note.empty() ? std::move(o.note) : o.note.empty() ? e.note : e.note + "; " + o.note;
        trace_->Record(e);
    }
    // A failed request carries no bytes back (what moved is in the trace).
    to.sink->Completed(to.id, o.error, o.error == gpcard::driver_error::kSuccess ? std::move(o.data) : Bytes());
}

void Dispatcher::NoteListUse(int connection, TraceEntry& entry) {
    // A negative owner means that no connection has set the list yet, so there is nobody to name.
    if (list_owner_ < 0 || list_owner_ == connection) return;
    // Counted with or without a trace; only the note depends on it.
    ++foreign_list_uses_;
    if (trace_) entry.note = "address list set by connection " + std::to_string(list_owner_);
}

// Answers with a failure without building an operation. The shape is looked up just for the name
// in the trace, and an output size of 0 is enough as a failure returns no bytes.
void Dispatcher::Refuse(uint32_t id, uint32_t code, int connection, ReplySink& sink, uint32_t error, std::string note) {
    TraceEntry entry = Entry(id, code, gpcard::FindRequestShape(code), connection);
    Complete({id, code, 0, &sink}, entry, Outcome::Fail(error, std::move(note)));
}

// Op is a unique_ptr from Dispatch and a shared_ptr from DispatchInPieces; the shared_ptr made
// below accepts both.
template <class Op>
std::optional<WaitingRequest> Dispatcher::Begin(Op op, bool pending, const ReplyTo& to, TraceEntry&& entry) {
    // An outcome here means that the request is already over, so the client gets its reply without
    // a pending notice before it.
    if (auto done = bus_.Start(*op)) {
        Complete(to, entry, std::move(*done));
        return std::nullopt;
    }
    // Sent before the waiting request is handed out, and so before anything can complete it: the
    // client sees pending first, then the result.
    if (pending) to.sink->Pending(to.id);
    // The function keeps this dispatcher and the sink by pointer, and the operation may refer to
    // the session, so all three must outlive the wait. It is mutable because Complete fills in the
    // captured entry.
    return WaitingRequest{
        std::shared_ptr<Operation>(std::move(op)),
        [this, to, entry = std::move(entry)](Outcome o) mutable { Complete(to, entry, std::move(o)); }};
}

// A returned nullopt means that the reply has already gone to the sink; with a WaitingRequest the
// caller still owes the client the completion.
std::optional<WaitingRequest> Dispatcher::Dispatch(Request request, int connection, Session& session, ReplySink& sink) {
    const gpcard::RequestShape* info = gpcard::FindRequestShape(request.code);
    TraceEntry entry = Entry(request.id, request.code, info, connection);
    const ReplyTo to{request.id, request.code, request.output_size, &sink};
    if (!info) {
        Complete(to, entry, Outcome::Fail(gpcard::driver_error::kInvalidFunction, "not a request of this card"));
        return std::nullopt;
    }
    if (std::string problem = CheckLengths(*info, request); !problem.empty()) {
        Complete(to, entry, Outcome::Fail(gpcard::driver_error::kInvalidParameter, problem));
        return std::nullopt;
    }
    if (trace_) entry.payload = DescribePayload(*info, request);
    // Set before the operation runs, so the connection becomes the owner even if the bus then
    // rejects the list. It also precedes NoteListUse, which therefore never counts a setter as a
    // foreign user.
    if (request.code == IOCTL_GP_SET_ADDRESS_LIST) list_owner_ = connection;
    if (info->addressed) NoteListUse(connection, entry);
    // Taken before the operation starts, so the trace shows the list that the request met.
    if (info->addressed && trace_) entry.address_list = bus_.Inspect([](BusState& s) { return s.DescribeList(); });
    // Only the Held style goes without a pending notice when the request has to wait.
    return Begin(MakeOperation(bus_, request, session), info->style != gpcard::ReplyStyle::Held, to, std::move(entry));
}

// Starts a write whose input is still to come. CheckLengths cannot be used without the bytes, so
// the checks that need none are made here, and the operation itself tests the closing NUL of a
// text after its last piece.
std::optional<PieceRequest> Dispatcher::DispatchInPieces(uint32_t id, uint32_t code, uint32_t input_length,
                                                         uint32_t output_size, int connection, Session& session,
                                                         ReplySink& sink) {
    const gpcard::RequestShape* info = gpcard::FindRequestShape(code);
    TraceEntry entry = Entry(id, code, info, connection);
    const ReplyTo to{id, code, output_size, &sink};
    // Stays empty for anything but the four writes, and so also serves as the test for them below.
    std::optional<WriteKind> kind;
    switch (code) {
        case IOCTL_GP_WRITE:
            kind = WriteKind::Text;
            break;
        case IOCTL_GP_WRITE_BUS:
            kind = WriteKind::BusText;
            break;
        case IOCTL_GP_TRANSFER_OUT:
            kind = WriteKind::Raw;
            break;
        case IOCTL_GP_TRANSFER_OUT_UNT:
            kind = WriteKind::RawUnterminated;
            break;
        default:
            break;
    }
    // An unknown code has no kind either, so this test must come first for it to be answered as an
    // invalid function and not as an invalid parameter.
    if (!info) {
        Complete(to, entry, Outcome::Fail(gpcard::driver_error::kInvalidFunction, "not a request of this card"));
        return std::nullopt;
    }
    if (!kind) {
        // Only writes take inputs of this size.
        Complete(to, entry,
                 Outcome::Fail(gpcard::driver_error::kInvalidParameter,
                               "input of " + std::to_string(input_length) + " bytes, too long for this request"));
        return std::nullopt;
    }
    // Takes the place of the output check in CheckLengths: a write returns no bytes.
    if (output_size != 0) {
        Complete(to, entry,
                 Outcome::Fail(gpcard::driver_error::kInvalidParameter,
                               "output of " + std::to_string(output_size) + " bytes, none expected"));
        return std::nullopt;
    }
    // The content has not arrived yet, so the trace can give only its announced length.
    if (trace_) entry.payload = std::to_string(input_length) + " bytes in pieces";
    // Needs no look at the shape's addressed flag, as each of these writes goes to the listeners
    // in the list.
    NoteListUse(connection, entry);
    if (trace_) entry.address_list = bus_.Inspect([](BusState& s) { return s.DescribeList(); });
    // Shared, because the caller feeds it pieces while the waiting request runs it to its end.
    std::shared_ptr<PieceWrite> op = bus_.WriteInPieces(*kind, session);
    // A copy of the pointer goes in, so op can still be returned below. The pending notice is
    // asked for whatever the shape's style says.
    auto waiting = Begin(op, true, to, std::move(entry));
    // The write ended as it began, for example because its listeners could not be resolved. The
    // reply is out, and no operation is left to take pieces.
    if (!waiting) return std::nullopt;
    return PieceRequest{std::move(op), std::move(*waiting)};
}

}  // namespace gpsim
