// simulation/gpcard.dll refusing a card it cannot trust or reach: each case
// loads the DLL afresh (a connection that failed leaves it free to unload)
// and expects exactly what a missing card gives, -9, with nothing of the
// refused attempt reaching the card.  GPCARD_CONNECTION names the fake card
// host's connection file (with-tcp-card.sh); the cases point it elsewhere and
// put it back.  The killed simulator comes last, in a run of its own: it
// ends the host.  The refusals run in this order (gtest keeps it): the case
// that connects keeps the DLL loaded from then on.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "connection_file.h"
#include "fake_card_host.h"
#include "gpcard.h"
#include "platform/simulation/card.h"
#include "test_driver.h"
#include "wire_proof.h"

namespace {

using gpcard_conformance::Outcome;
using gpcard_conformance::TestDriver;

std::string Environment(const char* name) {
    char value[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n != 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// The DLL loaded for one case; the connection is looked for at its first call.
class FreshLibrary {
   public:
    FreshLibrary() : module_(LoadLibraryA("gpcard.dll")) {}
    ~FreshLibrary() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    FreshLibrary(const FreshLibrary&) = delete;
    FreshLibrary& operator=(const FreshLibrary&) = delete;
    template <typename Fn>
    Fn Get(const char* name) const {
        Fn fn = nullptr;
        const FARPROC entry = GetProcAddress(module_, name);
        std::memcpy(&fn, &entry, sizeof fn);
        return fn;
    }
    int Ren() const { return Get<int(GPCARD_API*)()>("gp_ren")(); }
    int Write(const char* addresses, const char* text) const {
        return Get<int(GPCARD_API*)(const char*, const char*)>("gp_wrt")(addresses, text);
    }
    bool loaded() const { return module_ != nullptr; }

   private:
    HMODULE module_;
};

// In a run of its own, before anything in the process has started Winsock:
// loading the DLL starts neither Winsock nor BCrypt (DllMain must not), and
// its first call does.  WSASocket answers WSANOTINITIALISED while nobody has.
bool WinsockStarted() {
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (s != INVALID_SOCKET) closesocket(s);
    return s != INVALID_SOCKET || WSAGetLastError() != WSANOTINITIALISED;
}

TEST(Loading, StartsNoWinsockUntilTheFirstCall) {
    ASSERT_FALSE(WinsockStarted()) << "Winsock was started before the test";
    FreshLibrary library;
    ASSERT_TRUE(library.loaded());
    EXPECT_FALSE(WinsockStarted()) << "DllMain started Winsock";
    EXPECT_EQ(library.Ren(), GPCARD_OK);
    EXPECT_TRUE(WinsockStarted());
}

class RefusalTest : public ::testing::Test {
   protected:
    void SetUp() override {
        good_ = Environment("GPCARD_CONNECTION");
        ASSERT_FALSE(good_.empty()) << "GPCARD_CONNECTION names no connection file";
        std::ifstream in(good_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        good_text_ = text.str();
        ASSERT_TRUE(gpcard::wire::ParseConnectionFile(good_text_, &card_));
        char dir[MAX_PATH];
        ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
        scratch_ = std::string(dir) + "gpcard-refusal-" + std::to_string(GetCurrentProcessId());
        ASSERT_TRUE(driver.Open());
        ASSERT_TRUE(driver.Reset());
    }
    void TearDown() override {
        SetEnvironmentVariableA("GPCARD_CONNECTION", good_.c_str());
        DeleteFileA(scratch_.c_str());
    }
    // A connection file of this text, named by GPCARD_CONNECTION.
    void UseFile(const std::string& text) {
        std::ofstream(scratch_, std::ios::binary) << text;
        SetEnvironmentVariableA("GPCARD_CONNECTION", scratch_.c_str());
    }
    std::string FileFor(const std::string& host, unsigned port, const std::string& secret) const {
        return "# gpcard-sim connection file\nversion=1\nhost=" + host + "\nport=" + std::to_string(port) +
               "\nsecret=" + secret + "\n";
    }
    std::string GoodSecret() const {
        const size_t at = good_text_.find("secret=") + 7;
        return good_text_.substr(at, 64);
    }

    TestDriver driver;
    std::string good_, good_text_, scratch_;
    gpcard::wire::Connection card_{};
};

TEST_F(RefusalTest, AFileItCannotTrustIsAMissingCard) {
    const std::string secret = GoodSecret();
    std::string wrong = secret, capitals = secret;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    capitals[0] = 'A';
    const unsigned port = card_.port;
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"the wrong secret", FileFor("127.0.0.1", port, wrong)},
        {"a secret in capitals", FileFor("127.0.0.1", port, capitals)},
        {"a short secret", FileFor("127.0.0.1", port, secret.substr(2))},
        {"version 2", "version=2\nhost=127.0.0.1\nport=" + std::to_string(port) + "\nsecret=" + secret + "\n"},
        {"port 0", FileFor("127.0.0.1", 0, secret)},
        {"port 65536", FileFor("127.0.0.1", 65536, secret)},
        {"no port", "version=1\nhost=127.0.0.1\nsecret=" + secret + "\n"},
        {"a key twice", FileFor("127.0.0.1", port, secret) + "port=" + std::to_string(port) + "\n"},
        {"an unknown key", FileFor("127.0.0.1", port, secret) + "user=me\n"},
        {"blanks around =", "version = 1\nhost=127.0.0.1\nport=" + std::to_string(port) + "\nsecret=" + secret + "\n"},
        {"over 4 KiB", "#" + std::string(4200, 'x') + "\n" + FileFor("127.0.0.1", port, secret)},
        {"an empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UseFile(c.text);
        FreshLibrary library;
        ASSERT_TRUE(library.loaded());
        EXPECT_EQ(library.Ren(), GPCARD_SYSTEM_ERROR);
        EXPECT_EQ(library.Ren(), GPCARD_SYSTEM_ERROR) << "looked for once";
    }
    EXPECT_EQ(driver.Log(), std::vector<gpcard_conformance::Expected>{}) << "a refused attempt reached the card";
}

TEST_F(RefusalTest, NoFileIsAMissingCard) {
    for (const char* name : {"", "Z:\\nonexistent\\gpcard\\connection"}) {
        SCOPED_TRACE(name);
        SetEnvironmentVariableA("GPCARD_CONNECTION", *name != '\0' ? name : nullptr);
        FreshLibrary library;
        EXPECT_EQ(library.Ren(), GPCARD_SYSTEM_ERROR);
    }
}

// Accepts one connection, answers the hello with a proof made without the
// secret, and counts what the client sends after its hello.
class Poser {
   public:
    Poser() {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Poser() {
        closesocket(listener_);
        thread_.join();
    }
    Poser(const Poser&) = delete;
    Poser& operator=(const Poser&) = delete;
    unsigned port() const { return port_; }
    // After the end: the client's hello arrived whole, and then nothing but
    // the end of the stream.
    bool SawOnlyTheHello() {
        thread_.join();
        thread_ = std::thread([] {});
        return hello_ok_ && after_hello_ == 0 && ended_;
    }

   private:
    void Run() {
        const SOCKET s = accept(listener_, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        char hello[gpcard::wire::kClientHelloSize];
        int got = 0;
        while (got < int{sizeof hello}) {
            const int n = recv(s, hello + got, sizeof hello - got, 0);
            if (n <= 0) break;
            got += n;
        }
        hello_ok_ = got == int{sizeof hello} && std::memcmp(hello, "GPCP", 4) == 0;
        char proof[gpcard::wire::kServerProofSize] = {'G', 'P', 'C', 'P', 1, 0, 0, 0};
        send(s, proof, sizeof proof, 0);
        char rest[64];
        int n;
        while ((n = recv(s, rest, sizeof rest, 0)) > 0) after_hello_ += n;
        ended_ = n == 0;
        closesocket(s);
    }

    SOCKET listener_;
    unsigned port_ = 0;
    std::thread thread_;
    bool hello_ok_ = false, ended_ = false;
    int after_hello_ = 0;
};

TEST_F(RefusalTest, APoserOnThePortLearnsNothing) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    {
        Poser poser;
        UseFile(FileFor("127.0.0.1", poser.port(), GoodSecret()));
        FreshLibrary library;
        EXPECT_EQ(library.Ren(), GPCARD_SYSTEM_ERROR);
        EXPECT_TRUE(poser.SawOnlyTheHello()) << "the client sent something after a proof that failed";
    }
    WSACleanup();
}

// Last: the right file connects, and the card it reaches is unharmed by the
// refusals before (the DLL stays loaded from here on).
TEST_F(RefusalTest, ZTheRightFileStillReachesTheCard) {
    FreshLibrary library;
    EXPECT_EQ(library.Ren(), GPCARD_OK);
    EXPECT_EQ(driver.Log().size(), 1u);
}

// The host is killed while a request is held in the driver: that call ends
// with -9, and so does every call after it.
TEST(SimulatorKilled, InTheMiddleOfACallGivesMinus9ThenAndAfter) {
    TestDriver driver;
    ASSERT_TRUE(driver.Open());
    ASSERT_TRUE(driver.Reset());
    FreshLibrary library;
    ASSERT_EQ(library.Ren(), GPCARD_OK);
    ASSERT_TRUE(driver.Script(gpcard_conformance::kWrite, Outcome::Held()));
    std::atomic<bool> killed{false};
    std::thread killer([&] {
        if (!driver.WaitHeld(gpcard_conformance::kWrite)) return;
        const HANDLE card = CreateFileA(gpcard::simulation::kCardPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        DWORD count = 0;
        DeviceIoControl(card, kFakeHostKill, nullptr, 0, nullptr, 0, &count, nullptr);
        CloseHandle(card);
        killed = true;
    });
    EXPECT_EQ(library.Write("3", "HELD"), GPCARD_SYSTEM_ERROR);
    killer.join();
    EXPECT_TRUE(killed);
    EXPECT_EQ(library.Ren(), GPCARD_SYSTEM_ERROR);
    EXPECT_EQ(library.Write("3", "AFTER"), GPCARD_SYSTEM_ERROR);
}

}  // namespace
