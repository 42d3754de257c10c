// A fresh fake card for each fuzz input: registered, loaded, and at the end
// checked for leftover handles and threads, then unloaded.  The process keeps
// no state from one input to the next.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "addressing/address_list.h"
#include "channel/device.h"
#include "fake_driver.h"
#include "platform/standin/driver.h"
#include "platform/standin/test_hooks.h"

namespace gpcard::fuzz {

// The errors a fuzzed driver fails its requests with: the three the library
// tells apart, others, and the two that map to status 0.
inline constexpr DWORD kDriverErrors[] = {ERROR_NOT_READY,
                                          ERROR_INSUFFICIENT_BUFFER,
                                          ERROR_IO_DEVICE,
                                          ERROR_INVALID_FUNCTION,
                                          ERROR_INVALID_PARAMETER,
                                          ERROR_OPERATION_ABORTED,
                                          ERROR_DEVICE_NOT_CONNECTED,
                                          ERROR_IO_INCOMPLETE};

// Blocks above this fail as they would in a 32-bit process short of memory,
// so that a maximum length or data length near 2^31 costs no real memory.
constexpr SIZE_T kMemoryBudget = SIZE_T{1} << 20;

[[noreturn]] inline void Fault(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}
#define FUZZ_CHECK(condition)                                \
    do {                                                     \
        if (!(condition)) ::gpcard::fuzz::Fault(#condition); \
    } while (0)

inline void UseEmptyDeviceDirectory() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/gpcard-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/nonexistent");
    }();
    setenv("GPCARD_DEVICE_DIR", dir.c_str(), 1);
}

class FuzzCard {
   public:
    explicit FuzzCard(bool present = true) {
        standin::UnregisterAllDevices();
        standin::test::ClearFaults();
        driver = std::make_shared<testing::FakeDriver>();
        if (present) standin::RegisterDevice(kCardInterfaceClass, "\\\\?\\root#gpcard#fuzz", driver);
        SetOwnAddress(0);
        DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
        FUZZ_CHECK(present == (g_hDevice != nullptr));
    }
    ~FuzzCard() {
        standin::test::ClearFaults();
        WaitForNotifyThreads();
        FUZZ_CHECK(standin::test::OpenHandles(standin::test::HandleKind::Event) == 0);
        FUZZ_CHECK(standin::test::OpenHandles(standin::test::HandleKind::Thread) == 0);
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        standin::UnregisterAllDevices();
        FUZZ_CHECK(standin::test::OpenHandles(standin::test::HandleKind::File) == 0);
    }
    FuzzCard(const FuzzCard&) = delete;
    FuzzCard& operator=(const FuzzCard&) = delete;

    static void WaitForNotifyThreads() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (standin::test::OpenHandles(standin::test::HandleKind::Thread) != 0) {
            if (std::chrono::steady_clock::now() > deadline) Fault("a notify thread did not end");
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    std::shared_ptr<testing::FakeDriver> driver;
};

}  // namespace gpcard::fuzz
