// Message windows: posts from any thread, retrieval by the owning thread,
// filters, and windows that are gone.
#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include "contract.h"

namespace {

using standin_contract::CreateMessageWindow;
using standin_contract::DestroyMessageWindow;
using standin_contract::Differs;
using standin_contract::kRealWindows;

constexpr UINT kSrq = 0x1105;

TEST(MessageWindows, PostFromAnotherThreadWakesGetMessage) {
    HWND window = CreateMessageWindow();
    ASSERT_NE(window, nullptr);
    std::thread poster([window] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(PostMessageA(window, kSrq, 4, 0));
    });
    const DWORD before = GetTickCount();
    MSG msg{};
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    poster.join();
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.message, kSrq);
    EXPECT_EQ(msg.wParam, 4u);
    EXPECT_EQ(msg.lParam, 0);
    EXPECT_GE(msg.time - before, 0u);
    EXPECT_LT(msg.time - before, 10000u);
    EXPECT_TRUE(DestroyMessageWindow(window));
}

TEST(MessageWindows, PeekHonoursRemoveWindowAndRange) {
    HWND a = CreateMessageWindow();
    HWND b = CreateMessageWindow();
    ASSERT_TRUE(PostMessageA(a, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostMessageA(b, WM_USER + 2, 2, 0));
    ASSERT_TRUE(PostMessageA(a, WM_USER + 3, 3, 0));
    MSG msg{};
    struct Case {
        HWND window;
        UINT min, max, remove;
        BOOL found;
        WPARAM wparam;
    } cases[] = {
        {nullptr, 0, 0, PM_NOREMOVE, TRUE, 1},  // oldest first, left in place
        {b, 0, 0, PM_NOREMOVE, TRUE, 2},        // only that window's
        {nullptr, WM_USER + 3, WM_USER + 9, PM_REMOVE, TRUE, 3},
        {a, WM_USER + 2, WM_USER + 9, PM_REMOVE, FALSE, 0},  // 2 is b's, 3 is gone
        {a, 0, 0, PM_REMOVE, TRUE, 1},
        {nullptr, 0, 0, PM_REMOVE, TRUE, 2},
        {nullptr, 0, 0, PM_REMOVE, FALSE, 0},
    };
    for (const Case& c : cases) {
        msg = MSG{};
        EXPECT_EQ(PeekMessageA(&msg, c.window, c.min, c.max, c.remove), c.found) << c.wparam;
        if (c.found) {
            EXPECT_EQ(msg.wParam, c.wparam);
        }
    }
    DestroyMessageWindow(a);
    DestroyMessageWindow(b);
}

TEST(MessageWindows, PostsToDestroyedOrUnknownWindowsAreLost) {
    HWND window = CreateMessageWindow();
    ASSERT_TRUE(PostMessageA(window, kSrq, 1, 0));
    ASSERT_TRUE(DestroyMessageWindow(window));
    for (HWND gone : {window, reinterpret_cast<HWND>(uintptr_t{0x5000})}) {
        SetLastError(0);
        EXPECT_FALSE(PostMessageA(gone, kSrq, 1, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    }
    // Windows posts a message for no window to the calling thread's queue;
    // the stand-in, whose messages all go to windows, refuses it.
    constexpr const char* kThreadMessage = "a post to no window is a thread message on Windows";
    SetLastError(0);
    EXPECT_EQ(PostMessageA(nullptr, kSrq, 1, 0), Differs<BOOL>(TRUE, FALSE, kThreadMessage));
    if (kRealWindows) {
        MSG posted{};
        EXPECT_TRUE(PeekMessageA(&posted, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));  // thread messages only
        EXPECT_EQ(posted.hwnd, nullptr);
    } else {
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    }
    EXPECT_FALSE(DestroyMessageWindow(window));
    MSG msg{};
    EXPECT_EQ(GetMessageA(&msg, window, 0, 0), -1);
    // The message posted before the window went is gone with it.
    HWND other = CreateMessageWindow();
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyMessageWindow(other);
}

TEST(MessageWindows, OnlyTheOwningThreadReceives) {
    HWND window = CreateMessageWindow();
    ASSERT_TRUE(PostMessageA(window, kSrq, 8, 0));
    auto elsewhere = std::async(std::launch::async, [window] {
        MSG msg{};
        // On Windows GetMessage for another thread's window waits for a
        // message of its own thread, which never comes; the stand-in fails it.
        const BOOL got = kRealWindows ? BOOL{-1} : GetMessageA(&msg, window, 0, 0);
        return std::make_tuple(got, PeekMessageA(&msg, window, 0, 0, PM_REMOVE),
                               PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    });
    ASSERT_EQ(elsewhere.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(elsewhere.get(), std::make_tuple(BOOL{-1}, BOOL{FALSE}, BOOL{FALSE}));
    MSG msg{};
    EXPECT_EQ(GetMessageA(&msg, window, 0, 0), TRUE);
    EXPECT_EQ(msg.wParam, 8u);
    DestroyMessageWindow(window);
}

// On Windows only the owning thread may destroy its window (another
// thread's DestroyWindow fails with ERROR_ACCESS_DENIED), so a GetMessage
// waiting on it cannot be ended this way; the stand-in's is.
TEST(MessageWindows, GetMessageEndsWhenItsWindowIsDestroyed) {
    HWND window = CreateMessageWindow();
    if (kRealWindows) {
        std::thread other([window] {
            SetLastError(0);
            EXPECT_FALSE(DestroyMessageWindow(window));
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        });
        other.join();
        EXPECT_TRUE(DestroyMessageWindow(window));
        return;
    }
    std::thread destroyer([window] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        DestroyMessageWindow(window);
    });
    MSG msg{};
    EXPECT_EQ(GetMessageA(&msg, window, 0, 0), -1);
    destroyer.join();
}

}  // namespace
