#include "wire_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "shared_ring_map.h"
#include "shared_ring_server.h"
#include "wire_codec.h"

namespace gpsim {

namespace {

namespace wire = gpcard::wire;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// One read takes at most this much; the pieces of a large write are as long.
constexpr size_t kReadChunk = 64 * 1024;
// Reads per connection and turn of the loop, so that one busy client does
// not keep the others waiting.
constexpr int kReadsPerTurn = 4;
// Requests one connection dispatches in a turn of the loop, and the time it
// may take for them (a request begun is finished): a batch of many requests
// in one read is run in slices, with the others served between them.
constexpr int kRequestsPerTurn = 16;
constexpr auto kSliceTime = 200us;
// Replies given to one sendmsg, as a header and its data each.
constexpr size_t kRepliesPerSend = 32;
// How long a stopping daemon goes on sending replies to clients that read slowly.
constexpr auto kStopFlushTime = 500ms;
// The error a refused proof is traced with.
constexpr uint32_t kErrorAccessDenied = 5;
// After the last work of a shared ring the loop spins this long for more
// before it sleeps in epoll_wait (and looks at its other descriptors, with a
// wait of 0, every kSpinPolls looks at the rings meanwhile): long enough
// that a client back after a pause of a few tens of microseconds finds it
// awake, short enough that an idle card burns next to nothing.
constexpr auto kSpinSilence = 50us;
constexpr unsigned kSpinPolls = 64;
// The tag bits of a shared ring's doorbells in the loop's wait.
constexpr uintptr_t kDataBellTag = 1, kSpaceBellTag = 2, kBellTags = 3;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

constexpr size_t Kind(WaitsFor w) { return static_cast<size_t>(w); }

}  // namespace

// A request kept waiting, and where the loop finds it: in its connection's
// list of those that wait for the same kind of change, and among the
// server's timers while it has a moment of its own to be stepped at.
struct Waiter {
    WaitingRequest request;
    size_t held_bytes = 0;  // input kept by the waiting operation
    Connection* owner = nullptr;
    WaitsFor waits_for = WaitsFor::AnyChange;
    std::list<Waiter>::iterator self;
    TimePoint due = TimePoint::max();  // its deadline or wake, whichever comes first
    WireServer::Timers::iterator timer;
    uint64_t taken = 0;  // the sweep that last took it
};

class Connection : public ReplySink {
   public:
    Connection(int fd, int id, WireServer& server) : fd_(fd), id_(id), server_(server) {}
    ~Connection() override {
        if (proof_) --server_.proving_;
        CloseOffered();
        // The client holds the same doorbells: closing ours would leave
        // them in the wait, tagged with this connection.
        if (ring_) {
            ::epoll_ctl(server_.epoll_fd_, EPOLL_CTL_DEL, ring_->map.bell(gpcard::ring::kToServerData), nullptr);
            ::epoll_ctl(server_.epoll_fd_, EPOLL_CTL_DEL, ring_->map.bell(gpcard::ring::kToServerSpace), nullptr);
        }
        ::close(fd_);
    }

    int fd() const { return fd_; }
    bool closed() const { return closed_; }
    bool has_output() const { return !out_.empty(); }
    bool has_waiting() const { return waiting_count_ > 0; }

    void Pending(uint32_t id) override { Queue(id, wire::kReplyPending, 0, {}); }
    void Completed(uint32_t id, uint32_t error, Bytes data) override {
        Queue(id, wire::kReplyCompleted, error, std::move(data));
    }

    // Dispatches what was read and kept, then reads what has arrived, a few
    // chunks at most, for one slice of requests.  What the slice or the
    // connection's budget leaves of a chunk is kept for a later turn.
    void OnReadable(unsigned char* buffer) {
        BeginSlice();
        ConsumeKept();
        for (int i = 0; i < kReadsPerTurn && WantsInput(); ++i) {
            if (ring_) {
                if (!ReadRing(buffer)) break;
                continue;
            }
            const ssize_t n = offer_open_ ? ReceiveWithDescriptors(buffer) : ::recv(fd_, buffer, kReadChunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                if (proof_) RefuseProof("closed before its proof");
                Lose("connection closed");
                return;
            }
            const size_t got = static_cast<size_t>(n);
            const size_t proven = proof_ ? TakeProof(buffer, got) : 0;
            if (closed_) return;  // the proof failed
            const size_t used = proven + Consume(buffer + proven, got - proven);
            if (switched_) {
                // Nothing may follow the offer on the socket.
                switched_ = false;
                if (used < got) Lose("bytes on the socket beside the shared ring");
                break;
            }
            if (used < got) kept_.assign(buffer + used, buffer + got);
            // A short read emptied the socket: the loop's level-triggered
            // wait tells when more comes, so no read that would fail is made.
            if (got < kReadChunk) break;
        }
        Flush();
    }

    // A shared ring's doorbell rang: data came, or room for replies.
    void OnBell(uintptr_t which, unsigned char* buffer) {
        if (!ring_) return;
        gpcard::ring::Drain(
            ring_->map.bell(which == kDataBellTag ? gpcard::ring::kToServerData : gpcard::ring::kToServerSpace));
        if (which == kDataBellTag)
            OnReadable(buffer);
        else
            Flush();
    }
    // With the rings in use the socket only tells that the client has gone;
    // anything else on it breaks the protocol.
    void CheckSocket() {
        unsigned char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        Lose(n > 0 ? "bytes on the socket beside the shared ring" : "connection closed");
    }
    bool ringed() const { return ring_ != nullptr; }
    // The rings have work for it now: input it takes, room for its replies,
    // or a fault to end it with.
    bool RingWork() {
        if (!ring_ || closed_) return false;
        gpcard::ring::Ends& e = ring_->ends;
        if (e.in.faulted() || e.out.faulted()) return true;
        return (TakesInput() && e.in.Available() > 0) || (!out_.empty() && e.out.Space() > 0);
    }
    // Before the loop sleeps: asks the client to ring for what it waits for;
    // false when work came meanwhile.
    bool ArmRing() {
        if (!ring_ || closed_) return true;
        gpcard::ring::Ends& e = ring_->ends;
        if (TakesInput() && !e.in.ArmSleep()) return false;
        return out_.empty() || e.out.ArmSleep();
    }
    // What a stopping loop waits on while this connection's replies go out.
    pollfd FlushWait() {
        if (!ring_) return {fd_, POLLOUT, 0};
        const int bell = ring_->map.bell(gpcard::ring::kToServerSpace);
        gpcard::ring::Drain(bell);
        ring_->ends.out.ArmSleep();
        return {bell, POLLIN, 0};
    }

    // One more slice of the input kept, without reading.
    void Resume() {
        BeginSlice();
        ConsumeKept();
    }
    // Input is kept that may be dispatched now.
    bool Ready() const { return !closed_ && !kept_.empty() && !Blocked(); }

    // Sends queued replies until the socket takes no more.
    void Flush() {
        if (!closed_ && !SendQueued()) Lose("connection broken");
    }

    // The waiting requests to step again: those of the kinds whose change
    // came (`kinds`), or all after a pause; none while the client has too
    // many replies still to read.
    void Collect(const std::array<bool, kWaitKinds>& kinds, uint64_t sweep, std::vector<Waiter*>& taken) {
        if (closed_ || waiting_count_ == 0) return;
        if (RepliesFull()) {
            Pause();
            return;
        }
        for (size_t k = 0; k < kWaitKinds; ++k)
            if (kinds[k] || resweep_)
                for (Waiter& w : waiting_[k]) Take(w, sweep, taken);
        resweep_ = false;
    }
    // A waiter whose moment has come, unless the connection is paused.
    void TakeDue(Waiter& w, uint64_t sweep, std::vector<Waiter*>& taken) {
        Untime(w);
        if (RepliesFull()) {
            Pause();
            return;
        }
        Take(w, sweep, taken);
    }

    // A waiting request stepped and still waiting: its moment is as its
    // operation set it now.
    void Retime(Waiter& w) {
        const Operation& op = *w.request.op;
        const TimePoint due = paused_ ? TimePoint::max() : std::min(op.deadline, op.wake);
        if (due == w.due) return;
        Untime(w);
        w.due = due;
        if (due != TimePoint::max()) w.timer = server_.timers_.emplace(due, &w);
    }

    // A waiting request has its outcome: it replies, and is no longer kept.
    void Finished(Waiter& w, Outcome outcome) {
        Untime(w);
        held_bytes_ -= w.held_bytes;
        --server_.outstanding_;
        --server_.waiting_by_kind_[Kind(w.waits_for)];
        if (waiting_count_-- > server_.limits_.waits_reserved) --server_.shared_waits_;
        if (stream_ && w.request.op.get() == stream_.get()) stream_.reset();
        w.request.finish(std::move(outcome));
        waiting_[Kind(w.waits_for)].erase(w.self);
    }

    // Every waiting request ends with `note`, as aborted.
    void AbortAll(const std::string& note) {
        for (auto& list : waiting_)
            while (!list.empty()) Finished(list.front(), Outcome::Fail(gpcard::driver_error::kOperationAborted, note));
    }

    // The client is gone, or the daemon lets it go: waiting requests end as
    // aborted, and their replies go out if the socket takes them at once.
    void Lose(const char* why) {
        if (closed_) return;
        AbortAll(why);
        SendQueued();
        ::shutdown(fd_, SHUT_RDWR);
        closed_ = true;
        server_.Touch(*this);  // to be removed after this turn, wherever it was lost
    }

    // The events the loop should watch for.
    uint32_t Interest() const {
        if (closed_) return 0;
        if (ring_) return EPOLLIN;  // the end of the connection
        uint32_t events = 0;
        if (TakesInput()) events |= EPOLLIN;
        if (!out_.empty()) events |= EPOLLOUT;
        return events;
    }
    uint32_t watched = 0;
    uint64_t served_turn = 0;
    bool touched = false;  // in the server's list of connections to look at after this turn
    std::list<std::unique_ptr<Connection>>::iterator where;

    // A TCP connection: nothing of it is read as a request before its proof.
    void ExpectProof() {
        offer_open_ = false;  // the rings are for this machine only
        proof_ = std::make_unique<Proof>();
        proof_->deadline = steady_clock::now() + std::chrono::milliseconds(gpcard::wire::kProofTimeoutMs);
        ++server_.proving_;
    }
    bool ProofExpired(steady_clock::time_point now) const { return proof_ && now >= proof_->deadline; }
    steady_clock::time_point ProofDeadline() const {
        return proof_ ? proof_->deadline : steady_clock::time_point::max();
    }
    void RefuseProof(const char* why) {
        if (!proof_) return;
        ++server_.proofs_failed_;
        if (server_.proof_trace_ != nullptr) {
            TraceEntry e;
            e.connection = id_;
            e.name = "PROOF";
            e.error = kErrorAccessDenied;
            e.note = why;
            e.arrived = proof_->accepted;
            e.finished = Clock::now();
            server_.proof_trace_->Record(e);
        }
        proof_.reset();
        --server_.proving_;
        Lose(why);
    }

   private:
    struct Proof {
        steady_clock::time_point deadline;
        TimePoint accepted = Clock::now();
        bool hello_done = false;
        unsigned char in[gpcard::wire::kClientHelloSize];
        size_t got = 0;
        gpcard::wire::Tag expected;
    };

    // The proof's bytes at the front of p; how many it took.  The client may
    // send its first request right behind its proof.
    size_t TakeProof(const unsigned char* p, size_t n) {
        namespace wire = gpcard::wire;
        size_t used = 0;
        while (proof_ && used < n) {
            const size_t need = proof_->hello_done ? wire::kClientProofSize : wire::kClientHelloSize;
            const size_t take = std::min(n - used, need - proof_->got);
            std::memcpy(proof_->in + proof_->got, p + used, take);
            proof_->got += take;
            used += take;
            if (proof_->got < need) break;
            proof_->got = 0;
            if (proof_->hello_done) {
                if (!wire::SameTag(proof_->in, proof_->expected)) {
                    RefuseProof("wrong client proof");
                    break;
                }
                proof_.reset();
                --server_.proving_;
                ++server_.proofs_passed_;
                break;
            }
            wire::Nonce nonce;
            uint8_t answer[wire::kServerProofSize];
            uint8_t hello[wire::kClientHelloSize];
            std::memcpy(hello, proof_->in, sizeof hello);
            if (!wire::ProofHeadValid(hello)) {
                RefuseProof("no proof hello");
                break;
            }
            // 72 bytes on a new connection always fit its send buffer.
            if (!gpcard::wire_client::SystemRandom(nonce, sizeof nonce) ||
                !wire::AnswerClientHello(server_.secret_, hello, nonce, answer, proof_->expected) ||
                ::send(fd_, answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(sizeof answer)) {
                RefuseProof("proof not answered");
                break;
            }
            proof_->hello_done = true;
        }
        return used;
    }

    enum class Body { Whole, Pieces, Drop };

    bool RepliesFull() const { return out_bytes_ >= server_.limits_.connection_bytes; }
    // Everything the connection makes the daemon hold, counted where it is made.
    size_t Buffered() const { return out_bytes_ + held_bytes_ + request_.input.size() + kept_.size() - kept_used_; }
    bool BudgetSpent() const { return Buffered() >= server_.limits_.connection_bytes; }
    // Nothing more is taken in: a large write waits for its pieces to go
    // out, or the budget is spent (checked between requests, so that what
    // one request makes is bounded by the request itself).
    bool Blocked() const {
        if (in_body_) return body_ == Body::Pieces && stream_ && stream_->Undelivered() > 0;
        return BudgetSpent();
    }
    bool TakesInput() const { return !closed_ && kept_.empty() && !Blocked(); }
    bool WantsInput() const { return TakesInput() && slice_left_ > 0; }
    // A slice's time runs from the start of its first request on the bus,
    // which reads the clock anyway, so that a slice of one request (the
    // steady state of a client that waits for each reply) reads none of its own.
    void BeginSlice() {
        slice_left_ = kRequestsPerTurn;
        slice_starts_ = server_.bus_.Started().count;
        slice_timed_ = false;
    }
    // Checked between requests only: the next one waits for another turn.
    bool SliceOver() {
        if (slice_left_ <= 0) return true;
        if (slice_left_ == kRequestsPerTurn) return false;  // none has been taken in yet
        const auto now = steady_clock::now();
        if (!slice_timed_) {
            // The first request did not start on the bus (refused, or a
            // write in pieces): the slice's time runs from now.
            const Bus::Starts started = server_.bus_.Started();
            slice_end_ = (started.count != slice_starts_ ? started.last : now) + kSliceTime;
            slice_timed_ = true;
        }
        if (now >= slice_end_) slice_left_ = 0;
        return slice_left_ <= 0;
    }

    // A reply waiting to be sent: its header, and its data as the request
    // gave it (a large read's bytes are sent from where they were read to,
    // a kept block from where the instrument keeps it).
    struct Reply {
        unsigned char header[wire::kHeaderSize];
        Bytes data;
        size_t size() const { return wire::kHeaderSize + data.size(); }
    };

    void Queue(uint32_t id, uint32_t kind, uint32_t error, Bytes data) {
        if (closed_) return;
        server_.Touch(*this);
        Reply& r = out_.emplace_back();
        wire::EncodeReplyHeader({.id = id, .kind = kind, .error = error, .count = static_cast<uint32_t>(data.size())},
                                r.header);
        r.data = std::move(data);
        out_bytes_ += r.size();
    }

    // A request may wait within the connection's reserved share, or beyond
    // it while the card's shared slots last.
    bool CardFull() const {
        if (server_.outstanding_ >= server_.limits_.total_outstanding) return true;
        return waiting_count_ >= server_.limits_.waits_reserved && server_.shared_waits_ >= server_.SharedWaits();
    }
    std::string CardFullNote() const {
        return "too many requests waiting on the card (" + std::to_string(server_.outstanding_) + ", " +
               std::to_string(waiting_count_) + " of them on this connection)";
    }

    void Add(WaitingRequest request, size_t held) {
        held_bytes_ += held;
        ++server_.outstanding_;
        if (waiting_count_++ >= server_.limits_.waits_reserved) ++server_.shared_waits_;
        const WaitsFor kind = request.op->waits_for();
        ++server_.waiting_by_kind_[Kind(kind)];
        auto& list = waiting_[Kind(kind)];
        Waiter& w = list.emplace_back();
        w.request = std::move(request);
        w.held_bytes = held;
        w.owner = this;
        w.waits_for = kind;
        w.self = std::prev(list.end());
        w.timer = server_.timers_.end();
        Retime(w);
    }

    void Take(Waiter& w, uint64_t sweep, std::vector<Waiter*>& taken) {
        if (w.taken == sweep) return;
        w.taken = sweep;
        taken.push_back(&w);
    }
    void Untime(Waiter& w) {
        if (w.timer != server_.timers_.end()) server_.timers_.erase(w.timer);
        w.timer = server_.timers_.end();
        w.due = TimePoint::max();
    }
    // The client has too many replies to read: its waiting requests go on
    // no further, and are all stepped again once it has read.
    void Pause() {
        if (paused_) return;
        paused_ = true;
        for (auto& list : waiting_)
            for (Waiter& w : list) Untime(w);
    }

    // False when the connection is broken.
    // Headers and data of several replies go in one call; out_offset_ is
    // how much of the front reply (header, then data) has gone already.
    bool SendQueued() {
        while (!out_.empty()) {
            iovec parts[3 * kRepliesPerSend];
            size_t count = 0;
            size_t skip = out_offset_;
            for (auto it = out_.begin(); it != out_.end() && count + 3 <= std::size(parts); ++it) {
                auto add = [&](const void* base, size_t length) {
                    if (skip >= length || length == 0) {
                        skip -= length;
                        return;
                    }
                    parts[count++] = {const_cast<char*>(static_cast<const char*>(base)) + skip, length - skip};
                    skip = 0;
                };
                add(it->header, wire::kHeaderSize);
                add(it->data.head().data(), it->data.head().size());
                add(it->data.tail().data(), it->data.tail().size());
            }
            size_t sent;
            if (ring_) {
                sent = ProduceRing(parts, count);
                if (ring_->ends.out.faulted()) return false;
                if (sent == 0) return true;
            } else {
                msghdr message{};
                message.msg_iov = parts;
                message.msg_iovlen = count;
                const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
                if (n <= 0) return false;
                sent = static_cast<size_t>(n);
            }
            while (sent > 0) {
                const size_t left = out_.front().size() - out_offset_;
                if (sent < left) {
                    out_offset_ += sent;
                    break;
                }
                sent -= left;
                out_bytes_ -= out_.front().size();
                out_.pop_front();
                out_offset_ = 0;
                // Requests paused for the client to read may go on again.
                if (paused_ && !RepliesFull()) {
                    paused_ = false;
                    resweep_ = true;
                    server_.sweep_due_ = true;
                }
            }
        }
        return true;
    }

    // What of the parts the client's ring takes now, published at once.
    size_t ProduceRing(const iovec* parts, size_t count) {
        const size_t sent = ring_->Send(parts, count);
        if (sent != 0) server_.RingWorked();
        return sent;
    }

    // One read of the client's ring, in place of a recv: false when it had
    // nothing (or a fault, which ends the connection).
    bool ReadRing(unsigned char* buffer) {
        const size_t got = ring_->Receive(buffer, kReadChunk);
        if (ring_->ends.in.faulted()) {
            Lose("shared ring positions out of bounds");
            return false;
        }
        if (got == 0) return false;
        server_.RingWorked();
        const size_t used = Consume(buffer, got);
        if (used < got) kept_.assign(buffer + used, buffer + got);
        return got == kReadChunk;
    }

    // The first read of a Unix connection: an offer of the shared rings
    // brings its descriptors with its bytes.
    ssize_t ReceiveWithDescriptors(unsigned char* buffer) {
        return gpcard::ring::ReceiveWithDescriptors(fd_, buffer, kReadChunk, 0, offered_);
    }
    void CloseOffered() {
        for (int fd : offered_)
            if (fd >= 0) ::close(fd);
        offered_.clear();
    }

    // The connection's first request is an offer of the shared rings: taken
    // when the server accepts rings and every descriptor passes, refused
    // otherwise (and the connection goes on over the socket).  The
    // acceptance goes out on the socket; every byte after it, both ways,
    // through the rings.
    void TakeOffer(const Request& r) {
        namespace ring = gpcard::ring;
        auto link = std::make_unique<ring::ServerLink>();
        const char* why = link->Accept(reinterpret_cast<const uint8_t*>(r.input.data()), r.input.size(), offered_);
        if (why == nullptr) {
            const auto tag = reinterpret_cast<uintptr_t>(this);
            if (server_.Control(EPOLL_CTL_ADD, link->map.bell(ring::kToServerData), EPOLLIN,
                                reinterpret_cast<void*>(tag | kDataBellTag)) != 0)
                why = "no room in the event loop for the shared ring";
            else if (server_.Control(EPOLL_CTL_ADD, link->map.bell(ring::kToServerSpace), EPOLLIN,
                                     reinterpret_cast<void*>(tag | kSpaceBellTag)) != 0) {
                ::epoll_ctl(server_.epoll_fd_, EPOLL_CTL_DEL, link->map.bell(ring::kToServerData), nullptr);
                why = "no room in the event loop for the shared ring";
            }
        }
        if (why != nullptr) {
            server_.dispatcher_.Refuse(r.id, r.code, id_, *this, gpcard::driver_error::kInvalidParameter, why);
            return;
        }
        char accept[ring::kAcceptSize];
        ring::EncodeAccept(reinterpret_cast<uint8_t*>(accept));
        Completed(r.id, 0, std::string(accept, sizeof accept));
        // The acceptance is the socket's last reply; its 24 bytes fit in a
        // fresh socket's buffer.
        const bool sent = SendQueued() && out_.empty();
        ring_ = std::move(link);
        switched_ = true;
        server_.rings_.push_back(this);
        if (!sent) Lose("the shared ring's acceptance could not be sent");
    }

    void ConsumeKept() {
        if (kept_.empty()) return;
        kept_used_ += Consume(kept_.data() + kept_used_, kept_.size() - kept_used_);
        if (kept_used_ == kept_.size()) {
            std::vector<unsigned char>().swap(kept_);
            kept_used_ = 0;
        }
    }

    // Takes in n bytes as far as the slice and the budget let it; how many it took.
    size_t Consume(const unsigned char* p, size_t n) {
        const size_t total = n;
        while (n > 0 && !closed_) {
            if (Blocked() || (!in_body_ && header_got_ == 0 && SliceOver())) break;
            if (!in_body_) {
                const size_t take = std::min(n, wire::kHeaderSize - header_got_);
                std::memcpy(header_ + header_got_, p, take);
                header_got_ += take;
                p += take;
                n -= take;
                if (header_got_ == wire::kHeaderSize) BeginRequest();
                continue;
            }
            const size_t take = std::min<size_t>(n, body_left_);
            body_left_ -= static_cast<uint32_t>(take);
            const std::string_view bytes(reinterpret_cast<const char*>(p), take);
            p += take;
            n -= take;
            if (body_ == Body::Whole) {
                request_.input.append(bytes);  // grows with what has arrived, never ahead of it
            } else if (body_ == Body::Pieces) {
                Feed(bytes, body_left_ == 0);
            }
            if (body_left_ == 0) EndRequest();
        }
        return total - n;
    }

    void BeginRequest() {
        header_got_ = 0;
        head_ = wire::DecodeRequestHeader(header_);
        in_body_ = true;
        body_left_ = head_.input_length;
        refusal_.reset();
        Dispatcher& d = server_.dispatcher_;
        // Only the first request may offer the rings; other descriptors
        // that came are closed, and a refused offer is an unknown request.
        offer_ = offer_open_ && server_.accept_rings_ && head_.code == gpcard::ring::kOfferCode;
        offer_open_ = false;
        if (!offer_) CloseOffered();
        if (waiting_count_ >= server_.limits_.outstanding) {
            body_ = Body::Drop;
            refusal_ = "too many requests outstanding on this connection (" + std::to_string(waiting_count_) + ")";
        } else if (head_.input_length <= server_.limits_.whole_input) {
            body_ = Body::Whole;
            request_ = Request{head_.id, head_.code, {}, head_.output_size};
        } else if (CardFull()) {
            body_ = Body::Drop;
            refusal_ = CardFullNote();
        } else if (auto pieces = d.DispatchInPieces(head_.id, head_.code, head_.input_length, head_.output_size, id_,
                                                    session_, *this)) {
            body_ = Body::Pieces;
            stream_ = pieces->op;
            Add(std::move(pieces->waiting), 0);
        } else {
            body_ = Body::Drop;  // refused and answered: the input is read and dropped
        }
        if (body_left_ == 0) EndRequest();
    }

    void Feed(std::string_view bytes, bool last) {
        if (!stream_) return;  // the write ended early (no listener): the rest is dropped
        stream_->Add(bytes, last);
        Bus& bus = server_.bus_;
        if (std::optional<Outcome> r = bus.Continue(*stream_)) {
            Finished(StreamWaiter(), std::move(*r));
        } else {
            Retime(StreamWaiter());  // it may wait for its settle delay
        }
    }

    void EndRequest() {
        in_body_ = false;
        --slice_left_;
        Dispatcher& d = server_.dispatcher_;
        switch (body_) {
            case Body::Whole: {
                const size_t held = request_.input.size();
                Request r = std::move(request_);
                request_ = Request{};
                if (offer_) {
                    offer_ = false;
                    TakeOffer(r);
                    break;
                }
                if (auto w = d.Dispatch(std::move(r), id_, session_, *this)) {
                    // What can be answered at once still is when the card is
                    // full; what would wait is not kept.
                    if (CardFull())
                        w->finish(Outcome::Fail(gpcard::driver_error::kNoSystemResources, CardFullNote()));
                    else
                        Add(std::move(*w), held);
                }
                break;
            }
            case Body::Pieces:
                stream_.reset();
                break;
            case Body::Drop:
                if (refusal_)
                    d.Refuse(head_.id, head_.code, id_, *this, gpcard::driver_error::kNoSystemResources, *refusal_);
                break;
        }
    }

    const int fd_;
    const int id_;
    WireServer& server_;
    Session session_;
    bool closed_ = false;

    // The request being read.
    unsigned char header_[wire::kHeaderSize] = {};
    size_t header_got_ = 0;
    bool in_body_ = false;
    wire::RequestHeader head_;
    uint32_t body_left_ = 0;
    Body body_ = Body::Whole;
    Request request_;
    std::shared_ptr<PieceWrite> stream_;
    std::optional<std::string> refusal_;
    // Read and not yet taken in (a chunk's rest), and the requests the
    // connection may still dispatch in this turn.
    std::vector<unsigned char> kept_;
    size_t kept_used_ = 0;
    int slice_left_ = 0;
    steady_clock::time_point slice_end_{};
    uint64_t slice_starts_ = 0;  // the bus's count of starts when the slice began
    bool slice_timed_ = false;   // slice_end_ is set

    Waiter& StreamWaiter() {
        auto& list = waiting_[Kind(stream_->waits_for())];
        return *std::find_if(list.begin(), list.end(), [&](const Waiter& w) { return w.request.op == stream_; });
    }

    std::array<std::list<Waiter>, kWaitKinds> waiting_;  // by what they wait for
    size_t waiting_count_ = 0;
    bool resweep_ = false;  // all are stepped at the next sweep: they missed changes while paused
    size_t held_bytes_ = 0;

    std::deque<Reply> out_;
    size_t out_offset_ = 0;
    size_t out_bytes_ = 0;
    bool paused_ = false;
    std::unique_ptr<Proof> proof_;

    // The shared rings: offered by the first request (its descriptors kept
    // until it is read), in use once accepted.
    bool offer_open_ = true;
    bool offer_ = false;
    bool switched_ = false;  // the offer was accepted in the read being taken in
    std::vector<int> offered_;
    std::unique_ptr<gpcard::ring::ServerLink> ring_;
};

WireServer::WireServer(int listen_fd, Dispatcher& dispatcher, ServerLimits limits)
    : listen_fd_(listen_fd), dispatcher_(dispatcher), bus_(dispatcher.bus()), limits_(limits) {}

WireServer::~WireServer() {
    CloseAll();
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

int WireServer::Control(int op, int fd, uint32_t events, void* tag) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = tag;
    return ::epoll_ctl(epoll_fd_, op, fd, &e);
}

void WireServer::Watch(Connection& c) {
    const uint32_t events = c.Interest();
    if (events == c.watched || c.closed()) return;
    Control(EPOLL_CTL_MOD, c.fd(), events, &c);
    c.watched = events;
}

void WireServer::AddConnection(int fd, bool proof) {
    if (connections_.size() >= limits_.connections) {
        const auto now = steady_clock::now();
        if (now - last_refusal_note_ >= 1s) {
            std::fprintf(stderr, "gpcard-sim: %zu connections already; closing new ones\n", connections_.size());
            last_refusal_note_ = now;
        }
        ::close(fd);
        return;
    }
    auto c = std::make_unique<Connection>(fd, next_id_++, *this);
    if (Control(EPOLL_CTL_ADD, fd, EPOLLIN, c.get()) != 0) return;  // c closes fd
    c->watched = EPOLLIN;
    if (proof) c->ExpectProof();
    connections_.push_back(std::move(c));
    connections_.back()->where = std::prev(connections_.end());
}

void WireServer::Accept(int listen_fd, bool proof) {
    for (int i = 0; i < 64; ++i) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: try again a little later, not in a busy loop.
                accept_paused_until_ = steady_clock::now() + 100ms;
                Control(EPOLL_CTL_MOD, listen_fd_, 0, &listen_tag_);
                if (tcp_fd_ >= 0) Control(EPOLL_CTL_MOD, tcp_fd_, 0, &tcp_tag_);
            }
            return;
        }
        if (proof) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        AddConnection(fd, proof);
    }
}

void WireServer::ListenTcp(int fd, const gpcard::wire::Secret& secret, Trace* trace) {
    tcp_fd_ = fd;
    std::memcpy(secret_, secret, sizeof secret_);
    proof_trace_ = trace;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (epoll_fd_ >= 0) Control(EPOLL_CTL_ADD, fd, EPOLLIN, &tcp_tag_);
}

void WireServer::ExpireProofs() {
    if (proving_ == 0) return;
    const auto now = steady_clock::now();
    for (auto& c : connections_)
        if (c->ProofExpired(now)) c->RefuseProof("no proof within the time limit");
}

void WireServer::Adopt(int fd) {
    Setup();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    AddConnection(fd);
}

// Steps again the waiting requests that a change may have moved on: those of
// the kinds whose change came, and those whose moment has come; the others
// cost nothing.  A request finished in a round may let others go on.
void WireServer::Sweep() {
    std::vector<Waiter*>& taken = taken_;
    std::vector<Operation*>& ops = ops_;
    std::vector<std::optional<Outcome>>& results = results_;
    for (int round = 0; round < 1000; ++round) {
        if (outstanding_ == 0) {
            sweep_due_ = false;
            next_wake_ = steady_clock::time_point::max();
            return;
        }
        const Bus::Versions v = bus_.Observe();
        const auto now = steady_clock::now();
        std::array<bool, kWaitKinds> kinds{};
        kinds[Kind(WaitsFor::AnyChange)] = v.version != swept_.version || now >= swept_.next_event;
        kinds[Kind(WaitsFor::ServiceRequest)] = v.service_version != swept_.service_version;
        kinds[Kind(WaitsFor::Output)] = v.output_version != swept_.output_version || now >= swept_.next_event;
        bool collect = sweep_due_;
        for (size_t k = 0; k < kWaitKinds; ++k) {
            kinds[k] = (kinds[k] || v.stopping) && waiting_by_kind_[k] > 0;
            collect = collect || kinds[k];
        }
        swept_ = v;
        if (!collect && (timers_.empty() || timers_.begin()->first > now)) break;
        ++sweep_;
        taken.clear();
        if (collect)
            for (auto& c : connections_) c->Collect(kinds, sweep_, taken);
        sweep_due_ = false;
        while (!timers_.empty() && timers_.begin()->first <= now) {
            Waiter* w = timers_.begin()->second;
            w->owner->TakeDue(*w, sweep_, taken);
        }
        if (taken.empty()) break;
        ops.clear();
        for (Waiter* w : taken) {
            ops.push_back(w->request.op.get());
            Touch(*w->owner);  // a step may let its input go on (a large write's pieces)
        }
        bus_.ContinueAll(ops, results);  // one result for each of ops
        bool finished = false;
        for (size_t i = 0; i < taken.size(); ++i) {
            if (results[i]) {
                taken[i]->owner->Finished(*taken[i], std::move(*results[i]));
                finished = true;
            } else {
                taken[i]->owner->Retime(*taken[i]);
            }
        }
        if (!finished) break;
    }
    // The devices' own next change matters to requests that wait on them.
    const bool on_devices = waiting_by_kind_[Kind(WaitsFor::AnyChange)] +
                                waiting_by_kind_[Kind(WaitsFor::ServiceRequest)] +
                                waiting_by_kind_[Kind(WaitsFor::Output)] >
                            0;
    next_wake_ = std::min(timers_.empty() ? TimePoint::max() : timers_.begin()->first,
                          on_devices ? swept_.next_event : TimePoint::max());
}

int WireServer::Timeout() const {
    auto until = next_wake_;
    if (accept_paused_until_ != steady_clock::time_point{}) until = std::min(until, accept_paused_until_);
    // Connections still proving expire at their deadlines.
    if (proving_ > 0)
        for (const auto& c : connections_) until = std::min(until, c->ProofDeadline());
    if (sweep_due_ || !ready_.empty()) return 0;
    if (until == steady_clock::time_point::max()) return -1;  // nothing is due: no timer to arm
    const auto now = steady_clock::now();
    if (until <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 1000));
}

void WireServer::Setup() {
    if (epoll_fd_ >= 0) return;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return;
    // A spin on one CPU would only keep the client it waits for from running.
    cpu_set_t cpus;
    spin_ = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    buffer_.resize(kReadChunk);
    if (listen_fd_ >= 0) {
        // Accepting goes on until no connection is waiting, so it must not block.
        ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
        Control(EPOLL_CTL_ADD, listen_fd_, EPOLLIN, &listen_tag_);
    }
    if (tcp_fd_ >= 0) Control(EPOLL_CTL_ADD, tcp_fd_, EPOLLIN, &tcp_tag_);
}

void WireServer::Serve(int stop_fd) {
    Setup();
    if (epoll_fd_ < 0) {
        std::fprintf(stderr, "gpcard-sim: no event loop: %s\n", std::strerror(errno));
        return;
    }
    Control(EPOLL_CTL_ADD, stop_fd, EPOLLIN, &stop_tag_);
    while (Turn(-1)) {
    }
}

bool WireServer::Turn(int max_wait_ms) {
    if (epoll_fd_ < 0) return false;
    epoll_event events[128];
    int wait = Timeout();
    if (max_wait_ms >= 0 && (wait < 0 || wait > max_wait_ms)) wait = max_wait_ms;
    if (!ring_due_.empty()) wait = 0;
    // Shared rings busy lately are spun on before the loop sleeps; a ring
    // is asked for a doorbell only when its client should ring one.
    int n = wait != 0 ? SpinOnRings(events, 128) : -1;
    if (n < 0) {
        if (wait != 0)
            for (Connection* c : rings_)
                if (!c->ArmRing()) ring_due_.push_back(c);
        n = ::epoll_wait(epoll_fd_, events, 128, ring_due_.empty() ? wait : 0);
    }
    if (n < 0 && errno != EINTR) return false;
    ++turn_;
    for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &stop_tag_) return false;
        if (tag == &listen_tag_ || tag == &tcp_tag_) {
            Accept(tag == &listen_tag_ ? listen_fd_ : tcp_fd_, tag == &tcp_tag_);
            continue;
        }
        const auto bits = reinterpret_cast<uintptr_t>(tag);
        auto* c = reinterpret_cast<Connection*>(bits & ~kBellTags);
        if (c->closed()) continue;
        Touch(*c);
        if ((bits & kBellTags) != 0) {
            RingWorked();
            c->OnBell(bits & kBellTags, buffer_.data());
            c->served_turn = turn_;
            continue;
        }
        if (c->ringed()) {
            c->CheckSocket();
            continue;
        }
        if (events[i].events & EPOLLOUT) c->Flush();
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            c->OnReadable(buffer_.data());
            c->served_turn = turn_;
        }
        // A client that hung up while its input is not being read.
        if (events[i].events & (EPOLLHUP | EPOLLERR) && !c->closed() && !(c->Interest() & EPOLLIN))
            c->Lose("connection closed");
    }
    if (accept_paused_until_ != steady_clock::time_point{} && steady_clock::now() >= accept_paused_until_) {
        accept_paused_until_ = {};
        Control(EPOLL_CTL_MOD, listen_fd_, EPOLLIN, &listen_tag_);
        if (tcp_fd_ >= 0) Control(EPOLL_CTL_MOD, tcp_fd_, EPOLLIN, &tcp_tag_);
    }
    ExpireProofs();
    // Each list is taken whole into a vector of the turn's own, which is
    // left empty with its room for the next turn: no allocation in a turn.
    std::vector<Connection*>& due = turn_due_;
    due.swap(ring_due_);
    ServeRings(due);
    due.clear();
    // A slice more of the input kept by connections the events did not serve.
    std::vector<Connection*>& ready = turn_ready_;
    ready.swap(ready_);
    for (Connection* c : ready) {
        Touch(*c);
        if (c->served_turn != turn_ && c->Ready()) c->Resume();
    }
    ready.clear();
    Sweep();
    // Only the connections something happened to are looked at again, so an
    // idle connection costs a turn nothing.
    std::vector<Connection*>& touched = turn_touched_;
    touched.swap(touched_);
    for (Connection* c : touched) {
        c->touched = false;
        if (!c->closed() && c->has_output()) c->Flush();
        if (c->closed()) {
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd(), nullptr);
            if (c->ringed()) rings_.erase(std::find(rings_.begin(), rings_.end(), c));
            connections_.erase(c->where);
            continue;
        }
        if (c->Ready()) ready_.push_back(c);
        if (c->RingWork()) ring_due_.push_back(c);
        Watch(*c);
    }
    touched.clear();
    return true;
}

int WireServer::SpinOnRings(epoll_event* events, int max_events) {
    if (!spin_ || rings_.empty()) return -1;
    const auto end = last_ring_work_ + kSpinSilence;
    if (steady_clock::now() >= end) return -1;
    for (unsigned i = 1;; ++i) {
        for (Connection* c : rings_)
            if (c->RingWork()) ring_due_.push_back(c);
        if (!ring_due_.empty()) return 0;
        CpuRelax();
        if (i % kSpinPolls == 0) {
            if (steady_clock::now() >= end) return -1;
            const int n = ::epoll_wait(epoll_fd_, events, max_events, 0);
            if (n != 0) return n;
            // On a busy machine the client may be waiting for this very CPU.
            if (i % (2 * kSpinPolls) == 0) ::sched_yield();
        }
    }
}

void WireServer::ServeRings(std::vector<Connection*>& due) {
    for (Connection* c : due) {
        if (c->closed()) continue;
        Touch(*c);
        RingWorked();
        c->Flush();
        if (c->served_turn != turn_) {
            c->OnReadable(buffer_.data());
            c->served_turn = turn_;
        }
    }
}

void WireServer::Touch(Connection& c) {
    if (c.touched) return;
    c.touched = true;
    touched_.push_back(&c);
}

void WireServer::CloseAll() {
    for (auto& c : connections_) c->AbortAll("card stopping");
    // The replies go out to whoever still reads, for a bounded time.
    const auto end = steady_clock::now() + kStopFlushTime;
    for (;;) {
        std::vector<pollfd> fds;
        for (auto& c : connections_) {
            if (!c->closed()) c->Flush();
            if (!c->closed() && c->has_output()) fds.push_back(c->FlushWait());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now()).count();
        if (fds.empty() || left <= 0) break;
        ::poll(fds.data(), fds.size(), static_cast<int>(left));
    }
    for (auto& c : connections_) c->Lose("card stopping");
    ready_.clear();
    touched_.clear();
    rings_.clear();
    ring_due_.clear();
    connections_.clear();
}

}  // namespace gpsim
