/*
 * Accepts clients on a listening socket and gives each one a reader thread that turns framed bytes
 * into requests for the dispatcher. The connection passes itself along as the place for replies
 * and as the runner of tasks, so replies may come from several threads and go out whole under one
 * write lock. When the client's input ends, the reader stops and joins the tasks and marks the
 * connection finished, and the accept loop then drops it.
 */
#include "wire_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "wire_format.h"

namespace gpsim {

namespace {

// Each waiting request has a thread; a client cannot have more than this.
constexpr size_t kMaxWaitingRequests = 512;

// A stream read may return less than asked, hence the loop. End of stream counts as failure, even
// in the middle of a message.
bool ReadFull(int fd, void* buffer, size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteFull(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would by
        // default end the whole daemon.
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

class Connection : public ReplySink, public TaskRunner {
   public:
    Connection(int fd, int id, Dispatcher& dispatcher) : fd_(fd), id_(id), dispatcher_(dispatcher) {
        reader_ = std::thread([this] { ReadRequests(); });
    }
    // Shutting down just the receiving side wakes the reader while ending tasks can still write
    // their replies. The descriptor is closed after the join, so no thread uses a number that the
    // system may have given to another socket.
    ~Connection() override {
        ::shutdown(fd_, SHUT_RD);
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }

    bool finished() const { return finished_; }

    void Pending(uint32_t id) override { Send(EncodeReply(id, kReplyPending, 0, {})); }
    void Completed(uint32_t id, uint32_t error, std::string_view data) override {
        Send(EncodeReply(id, kReplyCompleted, error, data));
    }

    bool Run(std::function<void(std::stop_token)> task) override {
        std::lock_guard lock(tasks_mutex_);
        // Finished tasks go first, so that live ones alone count against the limit. Erasing a
        // jthread joins it; done is set as the thread's last step, so this join is short.
        tasks_.remove_if([](const Task& t) { return t.done->load(); });
        if (tasks_.size() >= kMaxWaitingRequests) return false;
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            tasks_.push_back(Task{std::jthread([task = std::move(task), done](std::stop_token stop) {
                                      task(stop);
                                      done->store(true);
                                  }),
                                  done});
        } catch (const std::system_error&) {
            return false;   // no thread to be had
        }
        return true;
    }

   private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void Send(const std::string& bytes) {
        std::lock_guard lock(write_mutex_);
        // A failed write may have sent part of a frame, so nothing may follow it on this socket.
        if (broken_) return;
        if (!WriteFull(fd_, bytes)) broken_ = true;
    }

    void ReadRequests() {
        for (;;) {
            unsigned char header[kRequestHeaderSize];
            if (!ReadFull(fd_, header, sizeof header)) break;
            const RequestHeader h = DecodeRequestHeader(header);
            // Checked before the resize below, so a length from the wire cannot ask for more than
            // kMaxInputLength.
            if (h.input_length > kMaxInputLength) {
                std::fprintf(stderr, "gpcard-sim: connection %d sent an input of %u bytes; closing it\n", id_, h.input_length);
                break;
            }
            Request r;
            r.id = h.id;
            r.code = h.code;
            r.output_size = h.output_size;
            r.input.resize(h.input_length);
            if (h.input_length && !ReadFull(fd_, r.input.data(), h.input_length)) break;
            dispatcher_.Dispatch(std::move(r), id_, session_, *this, *this);
        }
        // The client is gone (or spoke garbage): end its waiting requests.
        std::list<Task> tasks;
        {
            std::lock_guard lock(tasks_mutex_);
            tasks.swap(tasks_);
        }
        // Every task is told to stop before the first join, so they wind down side by side.
        for (auto& t : tasks) t.thread.request_stop();
        tasks.clear();   // joins
        ::shutdown(fd_, SHUT_RDWR);
        finished_ = true;
    }

    int fd_;
    int id_;
    Dispatcher& dispatcher_;
    Session session_;
    std::mutex write_mutex_;
    bool broken_ = false;
    std::mutex tasks_mutex_;
    std::list<Task> tasks_;
    std::atomic<bool> finished_{false};
    std::thread reader_;
};

WireServer::WireServer(int listen_fd, Dispatcher& dispatcher) : listen_fd_(listen_fd), dispatcher_(dispatcher) {}

WireServer::~WireServer() { CloseAll(); }

void WireServer::Reap() {
    connections_.remove_if([](const std::unique_ptr<Connection>& c) { return c->finished(); });
}

void WireServer::Serve(int stop_fd) {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // The timeout of one second lets Reap run even when no client connects.
        int n = ::poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) break;
        Reap();
        if (n <= 0) continue;
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            connections_.push_back(std::make_unique<Connection>(fd, next_id_++, dispatcher_));
        }
    }
}

void WireServer::CloseAll() { connections_.clear(); }

}  // namespace gpsim
