#include "wire_server.h"

#include <fcntl.h>
#include <poll.h>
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
// Replies given to one sendmsg, as a header and its data each.
constexpr size_t kRepliesPerSend = 32;
// How long a stopping daemon goes on sending replies to clients that read slowly.
constexpr auto kStopFlushTime = 500ms;

}  // namespace

class Connection : public ReplySink {
   public:
    struct Waiting {
        WaitingRequest request;
        size_t held_bytes;  // input kept by the waiting operation
    };

    Connection(int fd, int id, WireServer& server) : fd_(fd), id_(id), server_(server) {}
    ~Connection() override { ::close(fd_); }

    int fd() const { return fd_; }
    bool closed() const { return closed_; }
    bool has_output() const { return !out_.empty(); }
    bool has_waiting() const { return !waiting_.empty(); }

    void Pending(uint32_t id) override { Queue(id, wire::kReplyPending, 0, {}); }
    void Completed(uint32_t id, uint32_t error, std::string data) override {
        Queue(id, wire::kReplyCompleted, error, std::move(data));
    }

    // Reads what has arrived, a few chunks at most.
    void OnReadable(unsigned char* buffer) {
        for (int i = 0; i < kReadsPerTurn && !closed_ && WantsInput(); ++i) {
            const ssize_t n = ::recv(fd_, buffer, kReadChunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                Lose("connection closed");
                return;
            }
            Consume(buffer, static_cast<size_t>(n));
        }
        Flush();
    }

    // Sends queued replies until the socket takes no more.
    void Flush() {
        if (!closed_ && !SendQueued()) Lose("connection broken");
    }

    // The waiting requests to step again, unless the client has too many
    // replies still to read.
    void Collect(std::vector<Operation*>& ops,
                 std::vector<std::pair<Connection*, std::list<Waiting>::iterator>>& owners) {
        if (closed_) return;
        if (RepliesFull()) {
            paused_ = true;
            return;
        }
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            ops.push_back(it->request.op.get());
            owners.emplace_back(this, it);
        }
    }

    // A waiting request has its outcome: it replies, and is no longer kept.
    void Finished(std::list<Waiting>::iterator it, Outcome outcome) {
        held_bytes_ -= it->held_bytes;
        --server_.outstanding_;
        if (stream_ && it->request.op.get() == stream_.get()) stream_.reset();
        it->request.finish(std::move(outcome));
        waiting_.erase(it);
    }

    // Every waiting request ends with `note`, as aborted.
    void AbortAll(const std::string& note) {
        while (!waiting_.empty())
            Finished(waiting_.begin(), Outcome::Fail(gpcard::driver_error::kOperationAborted, note));
    }

    // The client is gone, or the daemon lets it go: waiting requests end as
    // aborted, and their replies go out if the socket takes them at once.
    void Lose(const char* why) {
        if (closed_) return;
        AbortAll(why);
        SendQueued();
        ::shutdown(fd_, SHUT_RDWR);
        closed_ = true;
    }

    // The events the loop should watch for.
    uint32_t Interest() const {
        if (closed_) return 0;
        uint32_t events = 0;
        if (WantsInput()) events |= EPOLLIN;
        if (!out_.empty()) events |= EPOLLOUT;
        return events;
    }
    uint32_t watched = 0;

   private:
    enum class Body { Whole, Pieces, Drop };

    bool RepliesFull() const { return out_bytes_ >= server_.limits_.connection_bytes; }
    size_t Buffered() const { return out_bytes_ + held_bytes_ + request_.input.size(); }
    bool WantsInput() const {
        if (Buffered() >= server_.limits_.connection_bytes) return false;
        return !(body_ == Body::Pieces && in_body_ && stream_ && stream_->Undelivered() > 0);
    }

    // A reply waiting to be sent: its header, and its data as the request
    // gave it (a large read's bytes are sent from where they were read to).
    struct Reply {
        unsigned char header[wire::kHeaderSize];
        std::string data;
        size_t size() const { return wire::kHeaderSize + data.size(); }
    };

    void Queue(uint32_t id, uint32_t kind, uint32_t error, std::string data) {
        if (closed_) return;
        Reply& r = out_.emplace_back();
        wire::EncodeReplyHeader({.id = id, .kind = kind, .error = error, .count = static_cast<uint32_t>(data.size())},
                                r.header);
        r.data = std::move(data);
        out_bytes_ += r.size();
    }

    bool CardFull() const { return server_.outstanding_ >= server_.limits_.total_outstanding; }
    std::string CardFullNote() const {
        return "too many requests outstanding on the card (" + std::to_string(server_.outstanding_) + ")";
    }

    void Add(Waiting w) {
        held_bytes_ += w.held_bytes;
        ++server_.outstanding_;
        waiting_.push_back(std::move(w));
    }

    // False when the connection is broken.
    // Headers and data of several replies go in one call; out_offset_ is
    // how much of the front reply (header, then data) has gone already.
    bool SendQueued() {
        while (!out_.empty()) {
            iovec parts[2 * kRepliesPerSend];
            size_t count = 0;
            size_t skip = out_offset_;
            for (auto it = out_.begin(); it != out_.end() && count + 2 <= std::size(parts); ++it) {
                auto add = [&](const void* base, size_t length) {
                    if (skip >= length) {
                        skip -= length;
                        return;
                    }
                    parts[count++] = {const_cast<char*>(static_cast<const char*>(base)) + skip, length - skip};
                    skip = 0;
                };
                add(it->header, wire::kHeaderSize);
                add(it->data.data(), it->data.size());
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = count;
            const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            size_t sent = static_cast<size_t>(n);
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
                    server_.sweep_due_ = true;
                }
            }
        }
        return true;
    }

    void Consume(const unsigned char* p, size_t n) {
        while (n > 0 && !closed_) {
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
    }

    void BeginRequest() {
        header_got_ = 0;
        head_ = wire::DecodeRequestHeader(header_);
        in_body_ = true;
        body_left_ = head_.input_length;
        refusal_.reset();
        Dispatcher& d = server_.dispatcher_;
        if (waiting_.size() >= server_.limits_.outstanding) {
            body_ = Body::Drop;
            refusal_ = "too many requests outstanding on this connection (" + std::to_string(waiting_.size()) + ")";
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
            Add(Waiting{std::move(pieces->waiting), 0});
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
            auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const Waiting& w) { return w.request.op.get() == stream_.get(); });
            Finished(it, std::move(*r));
        } else if (stream_->Undelivered() > 0) {
            server_.sweep_due_ = true;  // it waits for its settle delay
        }
    }

    void EndRequest() {
        in_body_ = false;
        Dispatcher& d = server_.dispatcher_;
        switch (body_) {
            case Body::Whole: {
                const size_t held = request_.input.size();
                Request r = std::move(request_);
                request_ = Request{};
                if (auto w = d.Dispatch(std::move(r), id_, session_, *this)) {
                    // What can be answered at once still is when the card is
                    // full; what would wait is not kept.
                    if (CardFull())
                        w->finish(Outcome::Fail(gpcard::driver_error::kNoSystemResources, CardFullNote()));
                    else
                        Add(Waiting{std::move(*w), held});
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

    std::list<Waiting> waiting_;
    size_t held_bytes_ = 0;

    std::deque<Reply> out_;
    size_t out_offset_ = 0;
    size_t out_bytes_ = 0;
    bool paused_ = false;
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

void WireServer::AddConnection(int fd) {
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
    connections_.push_back(std::move(c));
}

void WireServer::Accept() {
    for (int i = 0; i < 64; ++i) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: try again a little later, not in a busy loop.
                accept_paused_until_ = steady_clock::now() + 100ms;
                Control(EPOLL_CTL_MOD, listen_fd_, 0, &listen_tag_);
            }
            return;
        }
        AddConnection(fd);
    }
}

void WireServer::Adopt(int fd) {
    Setup();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    AddConnection(fd);
}

void WireServer::Sweep() {
    std::vector<Operation*> ops;
    std::vector<std::pair<Connection*, std::list<Connection::Waiting>::iterator>> owners;
    std::vector<std::optional<Outcome>> results;
    for (int round = 0; round < 1000; ++round) {
        const uint64_t version = bus_.version();
        const auto now = steady_clock::now();
        if (!sweep_due_ && version == swept_version_ && now < next_wake_) return;
        sweep_due_ = false;
        ops.clear();
        owners.clear();
        for (auto& c : connections_)
            if (c->has_waiting()) c->Collect(ops, owners);
        if (ops.empty()) {  // nothing waits, so nothing can finish
            next_wake_ = steady_clock::time_point::max();
            swept_version_ = bus_.version();
            return;
        }
        next_wake_ = bus_.ContinueAll(ops, results);  // one result for each of ops
        swept_version_ = bus_.version();
        bool finished = false;
        for (size_t i = 0; i < ops.size(); ++i) {
            if (!results[i]) continue;
            owners[i].first->Finished(owners[i].second, std::move(*results[i]));
            finished = true;
        }
        // A request finished in this round may let others go on.
        if (!finished) return;
    }
}

int WireServer::Timeout() const {
    auto until = next_wake_;
    if (accept_paused_until_ != steady_clock::time_point{}) until = std::min(until, accept_paused_until_);
    if (sweep_due_) return 0;
    const auto now = steady_clock::now();
    if (until <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 1000));
}

void WireServer::Setup() {
    if (epoll_fd_ >= 0) return;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return;
    buffer_.resize(kReadChunk);
    if (listen_fd_ >= 0) {
        // Accepting goes on until no connection is waiting, so it must not block.
        ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
        Control(EPOLL_CTL_ADD, listen_fd_, EPOLLIN, &listen_tag_);
    }
}

void WireServer::Serve(int stop_fd) {
    Setup();
    if (epoll_fd_ < 0) {
        std::fprintf(stderr, "gpcard-sim: no event loop: %s\n", std::strerror(errno));
        return;
    }
    Control(EPOLL_CTL_ADD, stop_fd, EPOLLIN, &stop_tag_);
    while (Turn(1000)) {
    }
}

bool WireServer::Turn(int max_wait_ms) {
    if (epoll_fd_ < 0) return false;
    epoll_event events[128];
    const int n = ::epoll_wait(epoll_fd_, events, 128, std::min(Timeout(), max_wait_ms));
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &stop_tag_) return false;
        if (tag == &listen_tag_) {
            Accept();
            continue;
        }
        auto* c = static_cast<Connection*>(tag);
        if (c->closed()) continue;
        if (events[i].events & EPOLLOUT) c->Flush();
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) c->OnReadable(buffer_.data());
        // A client that hung up while its input is not being read.
        if (events[i].events & (EPOLLHUP | EPOLLERR) && !c->closed() && !(c->Interest() & EPOLLIN))
            c->Lose("connection closed");
    }
    if (accept_paused_until_ != steady_clock::time_point{} && steady_clock::now() >= accept_paused_until_) {
        accept_paused_until_ = {};
        Control(EPOLL_CTL_MOD, listen_fd_, EPOLLIN, &listen_tag_);
    }
    Sweep();
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = **it;
        if (!c.closed() && c.has_output()) c.Flush();
        if (c.closed()) {
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd(), nullptr);
            it = connections_.erase(it);
            continue;
        }
        Watch(c);
        ++it;
    }
    return true;
}

void WireServer::CloseAll() {
    for (auto& c : connections_) c->AbortAll("card stopping");
    // The replies go out to whoever still reads, for a bounded time.
    const auto end = steady_clock::now() + kStopFlushTime;
    for (;;) {
        std::vector<pollfd> fds;
        for (auto& c : connections_) {
            if (!c->closed()) c->Flush();
            if (!c->closed() && c->has_output()) fds.push_back({c->fd(), POLLOUT, 0});
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now()).count();
        if (fds.empty() || left <= 0) break;
        ::poll(fds.data(), fds.size(), static_cast<int>(left));
    }
    for (auto& c : connections_) c->Lose("card stopping");
    connections_.clear();
}

}  // namespace gpsim
