// A device handle on a driver in another process, over one stream connection
// (docs/driver-protocol.md): a Unix socket of the device directory, or the
// TCP connection of a connection file.  The connection's logic is the wire
// client core's (platform/wire_client/client.h); this adds the handle.
#include <errno.h>

#include <memory>
#include <new>

#include "device_directory.h"
#include "device_file.h"
#include "fd_transport.h"
#include "ring_transport.h"
#include "tcp_connection.h"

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

// The child of a fork has no card: its calls fail as on a lost connection
// and it says nothing on the parent's stream, whose reader thread and lock
// holders are not in the child.
class SocketFile : public DeviceFile {
   public:
    explicit SocketFile(std::unique_ptr<wire_client::Client> client)
        : client_(std::move(client)), generation_(ForkGeneration()) {}

    ~SocketFile() override {
        if (Forked()) client_->Abandon();
    }

    BOOL Submit(const IoRef& request, LPDWORD bytes_returned) override {
        const wire_client::Client::Refusal refused =
            Forked() ? wire_client::Client::Refusal::Lost : client_->Submit(request.get());
        if (refused != wire_client::Client::Refusal::None) {
            SetLastError(static_cast<DWORD>(refused));
            return FALSE;
        }
        return request->Return(bytes_returned);
    }

    bool Cancel(LPOVERLAPPED overlapped) override { return !Forked() && client_->Cancel(overlapped); }

    void OnClose() override {
        if (!Forked()) client_->Close();
    }

    bool ShowsOutputBuffer() const override { return false; }

    bool Start() { return client_->Start(); }

   private:
    bool Forked() const { return ForkGeneration() != generation_; }

    const std::unique_ptr<wire_client::Client> client_;
    const unsigned generation_;
};

std::shared_ptr<DeviceFile> OpenOver(wire_client::Transport* transport, DWORD* error) {
    std::unique_ptr<wire_client::Client> client(new (std::nothrow) wire_client::Client(transport));
    if (!client) {
        delete transport;
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    std::shared_ptr<SocketFile> file = std::make_shared<SocketFile>(std::move(client));
    if (!file->Start()) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    return file;
}

}  // namespace

std::shared_ptr<DeviceFile> OpenSocketFile(const std::string& path, DWORD* error) {
    if (IsConnectionPath(path)) {
        // A connection that cannot be made or proven is a card that is not there.
        wire_client::Transport* transport = ConnectTcp(path);
        if (transport == nullptr) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        return OpenOver(transport, error);
    }
    // A path the device lookup gave out is connected through the directory
    // that the lookup checked (device_directory.h); a driver on this machine
    // is offered the shared rings (ring_transport.h).
    const int fd = ConnectDeviceSocket(path);
    wire_client::Transport* transport = fd < 0 ? nullptr : MakeLocalTransport(fd);
    if (transport == nullptr) {
        *error = ErrorFromErrno(errno);
        return nullptr;
    }
    return OpenOver(transport, error);
}

}  // namespace gpcard::standin
