// A loaded library over one in-process driver of the test's choosing, and the
// bounded waits the reliability tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "card_fixture.h"

namespace gpcard::testing {

// Polls until the condition holds; false once the time is up.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The notify threads have ended (their handles are the only thread handles).
inline bool NotifyThreadsEnded() {
    return WaitUntil([] { return standin::test::OpenHandles(standin::test::HandleKind::Thread) == 0; });
}

template <class Driver>
class LoadedCard : public ::testing::Test {
   protected:
    void SetUp() override {
        UseEmptyDeviceDirectory();
        standin::UnregisterAllDevices();
        standin::test::ClearFaults();
        driver = std::make_shared<Driver>();
        standin::RegisterDevice(kCardInterfaceClass, kCardPath, driver);
        SetOwnAddress(0);
        DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
        ASSERT_NE(g_hDevice, nullptr);
        ASSERT_NE(g_hDevice, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        standin::UnregisterAllDevices();
        standin::test::ClearFaults();
    }

    std::shared_ptr<Driver> driver;
};

}  // namespace gpcard::testing
