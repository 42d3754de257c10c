// The bounded waits the reliability tests share; LoadedCard, the library
// loaded over a driver of the test's choosing, comes from the card fixture.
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

}  // namespace gpcard::testing
