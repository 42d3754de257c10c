// A device handle on a driver in another process, over one Unix stream
// connection (docs/driver-protocol.md).  Callers send their requests
// themselves; one reader thread per handle hands each reply to its request.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device_directory.h"
#include "device_file.h"

namespace gpcard::standin {
namespace {

constexpr uint32_t kReplyCompleted = 0;
constexpr uint32_t kReplyPending = 1;
constexpr std::size_t kWords = 4;

void PutWord(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetWord(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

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
    explicit SocketFile(int fd) : fd_(fd) {}

    ~SocketFile() override {
        Shut();
        close(fd_);
    }

    void Start() {
        reader_ = std::thread([this] { ReadReplies(); });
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
            while (outstanding_.contains(next_id_)) ++next_id_;
            id = next_id_++;
            try {
                outstanding_.emplace(id, Outstanding{request, false});
            } catch (...) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
        }
        if (!Send(id, *request)) Lose();
        request->AwaitFirstAnswer();
        return request->Return(bytes_returned);
    }

    bool Cancel(LPOVERLAPPED overlapped) override {
        std::vector<std::shared_ptr<IoState>> matching;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, o] : outstanding_)
                if (overlapped == nullptr || o.request->overlapped == overlapped) matching.push_back(o.request);
        }
        bool any = false;
        for (const auto& r : matching) any |= r->Finish(ERROR_OPERATION_ABORTED, 0);
        return any;
    }

    void OnClose() override { Shut(); }

   private:
    enum class State { Open, Lost, Closed };
    struct Outstanding {
        std::shared_ptr<IoState> request;
        bool pending_seen;
    };

    // Ends every outstanding request with `error` and enters `next`; a
    // closed connection stays closed.
    void EndAll(State next, DWORD error) {
        std::unordered_map<uint32_t, Outstanding> ended;
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::Closed || (state_ == State::Lost && next == State::Lost)) return;
            state_ = next;
            ended.swap(outstanding_);
        }
        for (auto& [id, o] : ended) o.request->Finish(error, 0);
    }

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
    // threads never interleave on the stream.
    bool Send(uint32_t id, IoState& request) {
        uint8_t header[kWords * 4];
        const std::span<uint8_t> input = request.input.bytes();
        PutWord(header, id);
        PutWord(header + 4, request.code);
        PutWord(header + 8, static_cast<uint32_t>(input.size()));
        PutWord(header + 12, request.output_size);
        iovec parts[2] = {{header, sizeof header}, {input.data(), input.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = input.empty() ? 1 : 2;

        std::lock_guard lock(write_mutex_);
        while (message.msg_iovlen > 0) {
            const ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return false;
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

    bool ReadExactly(uint8_t* into, std::size_t size) {
        while (size > 0) {
            const ssize_t got = recv(fd_, into, size, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            into += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    void ReadReplies() {
        for (;;) {
            uint8_t header[kWords * 4];
            if (!ReadExactly(header, sizeof header)) break;
            const uint32_t id = GetWord(header), kind = GetWord(header + 4);
            const uint32_t error = GetWord(header + 8), count = GetWord(header + 12);

            std::shared_ptr<IoState> request;
            {
                std::lock_guard lock(mutex_);
                auto it = outstanding_.find(id);
                if (it == outstanding_.end()) break;
                Outstanding& o = it->second;
                if (kind == kReplyPending) {
                    if (error != 0 || count != 0 || o.pending_seen) break;
                    o.pending_seen = true;
                } else if (kind != kReplyCompleted || count > o.request->output_size || error == ERROR_IO_PENDING) {
                    // A finished request carrying the pending error would look
                    // pending to its caller forever.
                    break;
                }
                request = o.request;
            }
            if (kind == kReplyPending) {
                request->MarkPending();
                continue;
            }
            // Only this thread writes the system buffer before the request ends.
            if (count != 0 && !ReadExactly(request->output.bytes().data(), count)) break;
            {
                std::lock_guard lock(mutex_);
                outstanding_.erase(id);
            }
            request->Finish(error, count);
        }
        // End of stream, a read error, or a protocol fault.
        Lose();
    }

    const int fd_;
    std::mutex mutex_;
    std::unordered_map<uint32_t, Outstanding> outstanding_;
    uint32_t next_id_ = 1;
    State state_ = State::Open;
    std::mutex write_mutex_;
    std::thread reader_;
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
    std::shared_ptr<SocketFile> file;
    try {
        file = std::make_shared<SocketFile>(fd);
    } catch (...) {
        close(fd);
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
