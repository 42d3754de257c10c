/*
 * Puts the library over the driver a benchmark asks for, and hosts the socket driver inside the
 * benchmark process. UseCard unloads the previous card, registers an in-process driver for
 * Immediate or Pending, then sends the attach notice by calling DllMain itself; Socket registers
 * nothing and relies on the device directory. One thread accepts connections, and each connection
 * gets its own thread running Serve. The load state is held in plain globals, so UseCard and
 * UnloadCard must not run concurrently.
 */
#include "card.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "channel/device.h"
#include "null_drivers.h"
#include "platform/standin/driver.h"
#include "platform/standin/wire_codec.h"

namespace gpcard::bench {
namespace {

const char* kCardPath = "\\\\?\\root#gpcard#bench";

// A stream socket may deliver fewer bytes than asked, hence the loop. An orderly close by the peer
// (0) also gives false, which is how Serve normally ends.
bool ReadExactly(int fd, uint8_t* into, size_t size) {
    while (size > 0) {
        const ssize_t got = recv(fd, into, size, 0);
        if (got <= 0) return false;
        into += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* from, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; a SIGPIPE would end the whole
        // benchmark process.
        const ssize_t sent = send(fd, from, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        from += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Answers each request on the connection at once: completed, no error, the
// whole output written (as zeros).
void Serve(int fd) {
    std::vector<uint8_t> buffer;
    for (;;) {
        uint8_t header[wire::kHeaderSize];
        if (!ReadExactly(fd, header, sizeof header)) break;
        const wire::RequestHeader h = wire::DecodeRequestHeader(header);
        // One buffer takes the input and then the reply, so it needs the larger size: 4096 input
        // bytes with no output need 4096, not just the header.
        buffer.resize(std::max<size_t>(h.input_length, wire::kHeaderSize + size_t{h.output_size}));
        if (!ReadExactly(fd, buffer.data(), h.input_length)) break;
        std::memset(buffer.data(), 0, wire::kHeaderSize + size_t{h.output_size});
        wire::EncodeReplyHeader({h.id, wire::kReplyCompleted, 0, h.output_size}, buffer.data());
        if (!WriteAll(fd, buffer.data(), wire::kHeaderSize + size_t{h.output_size})) break;
    }
    close(fd);
}

class SocketDriver {
   public:
    SocketDriver() {
        char pattern[] = "/tmp/gpcard-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary directory");
        const std::string dir = pattern;
        // Must be set before the library attaches, which is why UseCard constructs this driver
        // first.
        setenv("GPCARD_DEVICE_DIR", dir.c_str(), 1);
        const std::string classDir = dir + "/" + standin::GuidString(kCardInterfaceClass);
        mkdir(classDir.c_str(), 0700);
        path_ = classDir + "/bench0";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0)
            throw std::runtime_error("cannot listen on " + path_);
        // The socket is already listening, so clients can connect before this thread reaches
        // accept4. The descriptor is captured by value, leaving the thread independent of the
        // object.
        std::thread([fd = listener_] {
            for (;;) {
                const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;
                std::thread(Serve, connection).detach();
            }
        }).detach();
    }
    const std::string& path() const { return path_; }

   private:
    std::string path_;
    int listener_ = -1;
};

SocketDriver& TheSocketDriver() {
    static SocketDriver driver;  // lives for the process, like a driver process would
    return driver;
}

bool g_loaded = false;
Card g_card = Card::Immediate;

}  // namespace

void UnloadCard() {
    if (g_loaded) DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    g_loaded = false;
    standin::UnregisterAllDevices();
}

void UseCard(Card card) {
    // The same card again keeps the loaded library, so repeated runs don't pay for a reload.
    if (g_loaded && g_card == card) return;
    UnloadCard();
    TheSocketDriver();  // its directory is the device directory of every load
    if (card == Card::Immediate)
        standin::RegisterDevice(kCardInterfaceClass, kCardPath, std::make_shared<ImmediateDriver>());
    if (card == Card::Pending)
        standin::RegisterDevice(kCardInterfaceClass, kCardPath, std::make_shared<PendingDriver>());
    // Registration has to come first, because the library looks for its card during attach.
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    if (g_hDevice == nullptr || g_hDevice == INVALID_HANDLE_VALUE) throw std::runtime_error("the card was not found");
    g_loaded = true;
    g_card = card;
}

// The caller owns the returned descriptor and closes it. The loaded library is not touched.
int ConnectToSocketDriver() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = TheSocketDriver().path();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("no connection");
    return fd;
}

}  // namespace gpcard::bench
