// A device handle on a driver in another process, over one Unix stream
// connection (docs/driver-protocol.md).  Callers send their requests
// themselves.  Replies are read by whoever holds the connection's read role:
// a caller waiting for its own reply takes it when it is free, so a lone
// caller reads its reply itself with no thread hand-off; the background
// reader takes it only when replies are owed and no caller waits for one
// (pending requests, cancelled ones, a sender that the driver blocks).
#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "device_directory.h"
#include "device_file.h"
#include "wire_codec.h"

namespace gpcard::standin {
namespace {

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
        case ENOBUFS:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:  // no such path, or no driver listening behind it
            return ERROR_FILE_NOT_FOUND;
    }
}

class SocketFile : public DeviceFile {
   public:
    // Takes over the three descriptors: the connection, its wake-up eventfd
    // and the epoll set of the two.
    SocketFile(int fd, int wake_fd, int wait_fd) : fd_(fd), wake_fd_(wake_fd), wait_fd_(wait_fd) {
        outstanding_.reserve(kReservedSlots);
    }

    ~SocketFile() override {
        Shut();
        close(fd_);
        close(wake_fd_);
        close(wait_fd_);
    }

    void Start() {
        reader_ = std::thread([this] { ReadInBackground(); });
    }

    BOOL Submit(const std::shared_ptr<IoState>& request, LPDWORD bytes_returned) override {
        uint32_t id;
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::Open) {
                SetLastError(state_ == State::Lost ? ERROR_DEVICE_NOT_CONNECTED : ERROR_INVALID_HANDLE);
                return FALSE;
            }
            // Cancelled requests keep their ids until the driver's reply comes.
            while (FindOutstanding(next_id_) != outstanding_.end()) ++next_id_;
            id = next_id_++;
            try {
                outstanding_.push_back(Outstanding{id, request, false});
            } catch (...) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
        }
        if (!Send(id, *request)) Lose();
        AwaitAnswer(id, request.get());
        return request->Return(bytes_returned);
    }

    bool Cancel(LPOVERLAPPED overlapped) override {
        std::vector<std::pair<uint32_t, std::shared_ptr<IoState>>> matching;
        {
            std::lock_guard lock(mutex_);
            for (const Outstanding& o : outstanding_)
                if (overlapped == nullptr || o.request->overlapped == overlapped)
                    matching.emplace_back(o.id, o.request);
        }
        bool any = false;
        for (const auto& m : matching) any |= m.second->Finish(ERROR_OPERATION_ABORTED, 0);
        if (any) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& m : matching) NotifyWaiter(m.first);
            }
            Wake();  // a cancelled caller may be the one reading
        }
        return any;
    }

    void OnClose() override { Shut(); }

    bool ShowsOutputBuffer() const override { return false; }

   private:
    enum class State { Open, Lost, Closed };
    struct Outstanding {
        uint32_t id;
        std::shared_ptr<IoState> request;
        bool pending_seen;
    };
    // Requests owed a reply, in a plain array: a handful at most in
    // practice, and kept capacity means no allocation per request.
    using OutstandingList = std::vector<Outstanding>;
    static constexpr std::size_t kReservedSlots = 16;

    // With mutex_ held.
    OutstandingList::iterator FindOutstanding(uint32_t id) {
        return std::find_if(outstanding_.begin(), outstanding_.end(),
                            [id](const Outstanding& o) { return o.id == id; });
    }
    void EraseOutstanding(OutstandingList::iterator at) {
        if (at != outstanding_.end() - 1) *at = std::move(outstanding_.back());
        outstanding_.pop_back();
    }
    enum class Step { Again, Lost };
    // A caller asleep until its request is answered or the read role is free.
    struct Waiter {
        uint32_t id;
        std::condition_variable answered;
        Waiter* next;
    };

    // The caller's wait inside DeviceIoControl: read while nobody else reads,
    // else sleep until the reader answers this request or passes the role on.
    void AwaitAnswer(uint32_t id, IoState* own) {
        Waiter me{id, {}, nullptr};
        std::unique_lock lock(mutex_);
        while (!own->Answered()) {
            if (!reading_) {
                reading_ = true;
                lock.unlock();
                do {
                    if (ReadStep(own) == Step::Lost) Lose();
                } while (!own->Answered());
                LeaveCallerBuffer(own);
                lock.lock();
                reading_ = false;
                break;
            }
            me.next = waiting_;
            waiting_ = &me;
            me.answered.wait(lock);
            Waiter** at = &waiting_;
            while (*at != &me) at = &(*at)->next;
            *at = me.next;
        }
        if (!reading_) PassRoleOn();
    }

    // With mutex_ held and the role free: to a waiting caller, else to the
    // background reader when replies are still owed.
    void PassRoleOn() {
        if (waiting_ != nullptr)
            waiting_->answered.notify_one();
        else if (!outstanding_.empty())
            background_.notify_one();
    }

    // With mutex_ held.
    void NotifyWaiter(uint32_t id) {
        for (Waiter* w = waiting_; w != nullptr; w = w->next)
            if (w->id == id) w->answered.notify_one();
    }

    void Wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
    }

    void ReadInBackground() {
        std::unique_lock lock(mutex_);
        for (;;) {
            background_.wait(lock, [this] {
                return state_ != State::Open ||
                       (!reading_ && !outstanding_.empty() && (waiting_ == nullptr || blocked_senders_ > 0));
            });
            if (state_ != State::Open) return;
            reading_ = true;
            while (state_ == State::Open && !outstanding_.empty()) {
                lock.unlock();
                if (ReadStep(nullptr) == Step::Lost) Lose();
                lock.lock();
            }
            reading_ = false;
            if (state_ != State::Open) return;
            PassRoleOn();
        }
    }

    // Ends every outstanding request with `error` and enters `next`; a
    // closed connection stays closed.
    void EndAll(State next, DWORD error) {
        OutstandingList ended;
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::Closed || (state_ == State::Lost && next == State::Lost)) return;
            state_ = next;
            ended.swap(outstanding_);
        }
        for (Outstanding& o : ended) o.request->Finish(error, 0);
        std::lock_guard lock(mutex_);
        for (Waiter* w = waiting_; w != nullptr; w = w->next) w->answered.notify_one();
        background_.notify_all();
    }

    // A reader blocked in epoll_wait sees the shut-down socket at once.
    void Lose() {
        EndAll(State::Lost, ERROR_DEVICE_NOT_CONNECTED);
        shutdown(fd_, SHUT_RDWR);
    }

    // Closing: the outstanding requests end as aborted and the reader stops.
    void Shut() {
        EndAll(State::Closed, ERROR_OPERATION_ABORTED);
        shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
    }

    // The whole request goes out under the write lock, so requests of several
    // threads never interleave on the stream.  A driver that stops reading
    // until its replies are taken blocks the sender; the background reader
    // then reads for it.
    bool Send(uint32_t id, IoState& request) {
        uint8_t header[wire::kHeaderSize];
        const std::span<uint8_t> input = request.input.bytes();
        wire::EncodeRequestHeader({.id = id,
                                   .code = request.code,
                                   .input_length = static_cast<uint32_t>(input.size()),
                                   .output_size = request.output_size},
                                  header);
        iovec parts[2] = {{header, sizeof header}, {input.data(), input.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = input.empty() ? 1 : 2;

        std::lock_guard lock(write_mutex_);
        while (message.msg_iovlen > 0) {
            const ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) return false;  // EWOULDBLOCK is EAGAIN on Linux
                if (!AwaitWritable()) return false;
                continue;
            }
            auto left = static_cast<std::size_t>(sent);
            while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
                left -= message.msg_iov->iov_len;
                ++message.msg_iov;
                --message.msg_iovlen;
            }
            if (message.msg_iovlen > 0) {
                message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + left;
                message.msg_iov->iov_len -= left;
            }
        }
        return true;
    }

    bool AwaitWritable() {
        {
            std::lock_guard lock(mutex_);
            ++blocked_senders_;
            if (!reading_) background_.notify_one();
        }
        pollfd p{fd_, POLLOUT, 0};
        int n;
        while ((n = poll(&p, 1, -1)) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex_);
        --blocked_senders_;
        return n == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }

    // Only the holder of the read role calls this.  Takes what is staged, or
    // waits for the socket (or a wake-up) and reads what is there; either
    // up to the end of one reply.
    Step ReadStep(IoState* own) {
        if (staged_at_ == staged_end_) {
            if (const std::optional<Step> step = AwaitSocket()) return *step;
            if (const std::optional<Step> step = ReadSocket(own)) return *step;
        }
        return TakeStaged(own);
    }

    // Nothing once the socket has something to read (data, or the end of the
    // stream).  The wait is in epoll, whose set of the two descriptors is
    // made once: a poll of both per reply costs more, and a recv tried
    // before waiting rarely finds the reply there yet (both measured).
    std::optional<Step> AwaitSocket() {
        epoll_event ready[2];
        const int n = epoll_wait(wait_fd_, ready, 2, -1);
        if (n < 0) return errno == EINTR ? Step::Again : Step::Lost;
        bool readable = false;
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd != wake_fd_) {
                readable = true;
            } else {
                uint64_t count;
                [[maybe_unused]] const ssize_t r = read(wake_fd_, &count, sizeof count);
            }
        }
        if (!readable) return Step::Again;
        return std::nullopt;
    }

    // A long rest of an output goes straight where it belongs; anything else
    // into the staging buffer (nothing returned: take it), so that a header
    // and a short output, or the replies of several threads, come in one recv.
    std::optional<Step> ReadSocket(IoState* own) {
        for (;;) {
            const bool direct = body_ && body_count_ - body_got_ >= sizeof staging_;
            uint8_t* const into = direct ? body_at_ + body_got_ : staging_;
            const std::size_t want = direct ? body_count_ - body_got_ : sizeof staging_;
            const ssize_t got = recv(fd_, into, want, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN ? Step::Again : Step::Lost;  // EWOULDBLOCK is EAGAIN on Linux
            }
            if (got == 0) return Step::Lost;  // end of stream, also in the middle of a reply
            if (!direct) {
                staged_at_ = 0;
                staged_end_ = static_cast<std::size_t>(got);
                return std::nullopt;
            }
            if (const std::optional<Step> step = Received(static_cast<std::size_t>(got), own)) return *step;
        }
    }

    // The staged bytes, up to the end of one reply.
    Step TakeStaged(IoState* own) {
        while (staged_at_ < staged_end_) {
            uint8_t* const into = body_ ? body_at_ + body_got_ : head_ + head_got_;
            const std::size_t want = body_ ? body_count_ - body_got_ : sizeof head_ - head_got_;
            const std::size_t taken = std::min(want, staged_end_ - staged_at_);
            std::memcpy(into, staging_ + staged_at_, taken);
            staged_at_ += taken;
            if (const std::optional<Step> step = Received(taken, own)) return *step;
        }
        return Step::Again;
    }

    // Counts the bytes just read into the reply header or body: the step
    // that ends this read, or nothing while the part being read is not whole.
    std::optional<Step> Received(std::size_t got, IoState* own) {
        if (body_) {
            body_got_ += got;
            if (body_got_ < body_count_) return std::nullopt;
            EndBody(own);
            return Step::Again;
        }
        head_got_ += got;
        if (head_got_ < sizeof head_) return std::nullopt;
        head_got_ = 0;
        if (!TakeHeader(own)) return Step::Lost;
        if (!body_) return Step::Again;
        return std::nullopt;
    }

    // A whole reply header is in; false for a protocol fault.
    bool TakeHeader(IoState* own) {
        const wire::ReplyHeader reply = wire::DecodeReplyHeader(head_);
        const bool pending = reply.kind == wire::kReplyPending;
        std::shared_ptr<IoState> request;
        {
            std::lock_guard lock(mutex_);
            const auto it = FindOutstanding(reply.id);
            if (it == outstanding_.end()) return false;
            Outstanding& o = *it;
            if (pending) {
                if (reply.error != 0 || reply.count != 0 || o.pending_seen) return false;
                o.pending_seen = true;
                request = o.request;
            } else if (reply.kind != wire::kReplyCompleted || reply.count > o.request->output_size ||
                       reply.error == ERROR_IO_PENDING) {
                // A finished request carrying the pending error would look
                // pending to its caller forever.
                return false;
            } else if (reply.count != 0) {
                // The id stays reserved until the output is read.  Output
                // of the reader's own request, read while it waits inside
                // the call, goes straight to its caller's buffer.
                body_ = o.request;
                body_id_ = reply.id;
                body_error_ = reply.error;
                body_count_ = reply.count;
                body_got_ = 0;
                body_in_place_ = own != nullptr && body_.get() == own && reply.error == 0;
                body_at_ = body_in_place_ ? own->caller_output() : body_->output.bytes().data();
                return true;
            } else {
                request = std::move(o.request);
                EraseOutstanding(it);
            }
        }
        if (pending)
            request->MarkPending();
        else
            request->Finish(reply.error, 0);
        if (request.get() != own) {
            std::lock_guard lock(mutex_);
            NotifyWaiter(reply.id);
        }
        return true;
    }

    // The output of the reply in hand is all in.
    void EndBody(IoState* own) {
        const std::shared_ptr<IoState> request = std::move(body_);
        body_.reset();
        {
            std::lock_guard lock(mutex_);
            if (const auto it = FindOutstanding(body_id_); it != outstanding_.end()) EraseOutstanding(it);
        }
        if (body_in_place_)
            request->FinishInPlace(body_count_);
        else
            request->Finish(body_error_, body_count_);
        if (request.get() != own) {
            std::lock_guard lock(mutex_);
            NotifyWaiter(body_id_);
        }
    }

    // The caller leaves the role in the middle of its own output (cancelled):
    // the rest of it goes to the system buffer, never to the caller's.
    void LeaveCallerBuffer(IoState* own) {
        if (body_ && body_in_place_ && body_.get() == own) {
            body_in_place_ = false;
            body_at_ = body_->output.bytes().data();
        }
    }

    const int fd_;
    const int wake_fd_;
    const int wait_fd_;
    std::mutex mutex_;
    OutstandingList outstanding_;
    Waiter* waiting_ = nullptr;  // callers asleep in AwaitAnswer, on their own stacks
    std::condition_variable background_;
    bool reading_ = false;  // someone holds the read role
    int blocked_senders_ = 0;
    uint32_t next_id_ = 1;
    State state_ = State::Open;
    std::mutex write_mutex_;
    std::thread reader_;

    // The reply being read, kept across holders of the read role.
    uint8_t head_[wire::kHeaderSize] = {};
    // Bytes read from the socket and not yet taken: staging_[staged_at_,
    // staged_end_).
    uint8_t staging_[256];
    std::size_t staged_at_ = 0, staged_end_ = 0;
    std::size_t head_got_ = 0;
    std::shared_ptr<IoState> body_;
    uint32_t body_id_ = 0, body_error_ = 0, body_count_ = 0;
    std::size_t body_got_ = 0;
    uint8_t* body_at_ = nullptr;
    bool body_in_place_ = false;
};

}  // namespace

std::shared_ptr<DeviceFile> OpenSocketFile(const std::string& path, DWORD* error) {
    // A path the device lookup gave out is connected through the directory
    // that the lookup checked (device_directory.h).
    const int fd = ConnectDeviceSocket(path);
    if (fd < 0) {
        *error = ErrorFromErrno(errno);
        return nullptr;
    }
    // Wakes a caller that reads the socket when its request is cancelled.
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The reader's wait: the connection and the wake-up together.
    const int wait_fd = wake_fd < 0 ? -1 : epoll_create1(EPOLL_CLOEXEC);
    bool watched = wait_fd >= 0;
    for (const int watched_fd : {fd, wake_fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = watched_fd;
        watched = watched && epoll_ctl(wait_fd, EPOLL_CTL_ADD, watched_fd, &event) == 0;
    }
    auto close_all = [&] {
        close(fd);
        if (wake_fd >= 0) close(wake_fd);
        if (wait_fd >= 0) close(wait_fd);
    };
    if (!watched) {
        *error = ErrorFromErrno(errno);
        close_all();
        return nullptr;
    }
    std::shared_ptr<SocketFile> file;
    try {
        file = std::make_shared<SocketFile>(fd, wake_fd, wait_fd);
    } catch (...) {
        close_all();
        throw;
    }
    try {
        file->Start();
    } catch (const std::system_error&) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    return file;
}

}  // namespace gpcard::standin
