// libgpcard.so loaded with dlopen, as an application loads it: a load with no
// driver still loads and every call fails with -9; after the driver process
// died and came back, unloading and loading the library again finds the card.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "gpcard.h"
#include "protocol.h"
#include "shared_library.h"
#include "socket_driver_process.h"
#include "watchdog.h"

namespace gpcard::testing {
namespace {

constexpr uint32_t kRead1 = gpcard::IOCTL_GP_READ_1;
constexpr uint32_t kNotifyWait = gpcard::IOCTL_GP_SRQ_NOTIFY_WAIT;
constexpr unsigned kWmGpSrq = WM_GP_SRQ;

class Library {
   public:
    bool loaded() const { return library_.loaded(); }
    const std::string& error() const { return library_.error(); }
    int gp_cli() { return Entry<int (*)()>("gp_cli")(); }
    int gp_wrt(const char* a, const char* t) { return Entry<int (*)(const char*, const char*)>("gp_wrt")(a, t); }
    int gp_red1(char* b, unsigned n) { return Entry<int (*)(char*, unsigned)>("gp_red1")(b, n); }
    unsigned short InPort(int port) { return Entry<unsigned short (*)(int)>("InPort")(port); }
    template <class Fn>
    Fn Entry(const char* name) {
        const Fn entry = library_.Entry<Fn>(name);
        EXPECT_NE(entry, nullptr) << name;
        return entry;
    }

   private:
    SharedLibrary library_{GPCARD_SHARED_LIBRARY};
};

// dlclose has run the unload step and taken the library out of the process.
bool Unloaded() { return SharedLibrary::Unloaded(GPCARD_SHARED_LIBRARY); }

// A library without its card: every call fails at once with -9.
void ExpectNoCard(Library& library) {
    EXPECT_EQ(library.gp_cli(), -9);
    EXPECT_EQ(library.gp_wrt("3", "ABC"), -9);
    EXPECT_EQ(library.InPort(0x2E6), 0xFFF7);
}

// A load that found the card.
void ExpectCard(Library& library) {
    ASSERT_TRUE(library.loaded()) << library.error();
    EXPECT_EQ(library.gp_cli(), 0);
    EXPECT_EQ(library.gp_wrt("3", "ABC"), 0);
}

TEST(ReloadTest, ALoadWithoutDriverFailsEveryCallAndALaterLoadFindsTheCard) {
    const std::string dir = MakeDeviceDirectory();
    ASSERT_FALSE(dir.empty());
    {
        Library library;
        ASSERT_TRUE(library.loaded()) << library.error();
        Watchdog watchdog("calls without a driver");
        ExpectNoCard(library);
    }
    ASSERT_TRUE(Unloaded());

    SocketDriverProcess driver(dir, {});
    ASSERT_TRUE(driver.ready());
    Library library;
    ExpectCard(library);
}

TEST(ReloadTest, DriverDiesWithARequestOutstandingThenALoadAfterItsReturnFindsTheCard) {
    const std::string dir = MakeDeviceDirectory();
    ASSERT_FALSE(dir.empty());
    {
        SocketDriverProcess driver(dir, {"hold=" + std::to_string(kRead1)});
        ASSERT_TRUE(driver.ready());
        Library library;
        ASSERT_TRUE(library.loaded()) << library.error();
        EXPECT_EQ(library.gp_cli(), 0);
        char buffer[8] = {};
        auto read = std::async(std::launch::async, [&] { return library.gp_red1(buffer, sizeof buffer); });
        ASSERT_TRUE(driver.WaitForRequest(kRead1));
        driver.Kill();
        Watchdog watchdog("calls after the driver died");
        EXPECT_EQ(read.get(), -9);
        ExpectNoCard(library);
    }
    ASSERT_TRUE(Unloaded());

    SocketDriverProcess driver(dir, {});
    ASSERT_TRUE(driver.ready());
    Library library;
    Watchdog watchdog("calls after the reload");
    ExpectCard(library);
}

// Last in the file: once a notify thread has run, the library stays in the
// process for good.
TEST(ReloadTest, UnloadingWhileANotifyThreadWaitsKeepsItsCodeUntilTheThreadHasEnded) {
    const std::string dir = MakeDeviceDirectory();
    ASSERT_FALSE(dir.empty());
    SocketDriverProcess driver(dir, {"hold=" + std::to_string(kNotifyWait)});
    ASSERT_TRUE(driver.ready());

    struct Message {
        void* hwnd;
        unsigned message;
        uintptr_t wParam;
        intptr_t lParam;
        uint32_t time;
        int32_t x, y;
    };
    using PeekFn = int (*)(Message*, void*, unsigned, unsigned, unsigned);
    PeekFn peek = nullptr;
    void* window = nullptr;
    {
        Library library;
        ASSERT_TRUE(library.loaded()) << library.error();
        window = library.Entry<void* (*)()>("gpcard_create_message_window")();
        peek = library.Entry<PeekFn>("PeekMessageA");
        ASSERT_NE(window, nullptr);
        ASSERT_EQ(library.Entry<int (*)(void*, int)>("gp_srq")(window, 1), 0);
        ASSERT_TRUE(driver.WaitForRequest(kNotifyWait));
    }
    // The library was closed with its thread still in the driver: the thread
    // must still be able to run its code when the driver goes away.
    EXPECT_FALSE(Unloaded());
    driver.Kill();
    Watchdog watchdog("the notify thread's notice after the unload");
    Message msg{};
    while (peek(&msg, window, 0, 0, 1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(msg.message, kWmGpSrq);
    EXPECT_EQ(msg.wParam, 8u);  // the wait failed with the connection

    // Pinned for good, also after the thread has ended: a later load is the
    // same load, which does not look for the card again.
    EXPECT_FALSE(Unloaded());
    SocketDriverProcess back(dir, {});
    ASSERT_TRUE(back.ready());
    Library again;
    ASSERT_TRUE(again.loaded());
    EXPECT_EQ(again.gp_cli(), -9);
}

}  // namespace
}  // namespace gpcard::testing
