// Message windows: posts from any thread, retrieval by the owning thread,
// filters, and windows that are gone.
#include <chrono>
#include <future>
#include <thread>

#include "gpcard.h"
#include "standin_test_support.h"

namespace {

constexpr UINT kSrq = 0x1105;

TEST(MessageWindows, PostFromAnotherThreadWakesGetMessage) {
    HWND window = gpcard_create_message_window();
    ASSERT_NE(window, nullptr);
    // The short sleep makes it likely that GetMessageA is already waiting when the post comes. If
    // the post comes first, the message is simply queued and the result is the same.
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
    // The subtraction is unsigned: it stays right when the tick count wraps, and a time 1 ms older
    // than before would give 4294967295 and fail here.
    EXPECT_LT(msg.time - before, 10000u);
    EXPECT_TRUE(gpcard_destroy_message_window(window));
}

TEST(MessageWindows, PeekHonoursRemoveWindowAndRange) {
    HWND a = gpcard_create_message_window();
    HWND b = gpcard_create_message_window();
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
        {nullptr, 0, 0, PM_NOREMOVE, TRUE, 1},              // oldest first, left in place
        {b, 0, 0, PM_NOREMOVE, TRUE, 2},                    // only that window's
        {nullptr, WM_USER + 3, WM_USER + 9, PM_REMOVE, TRUE, 3},
        {a, WM_USER + 2, WM_USER + 9, PM_REMOVE, FALSE, 0},  // 2 is b's, 3 is gone
        {a, 0, 0, PM_REMOVE, TRUE, 1},
        {nullptr, 0, 0, PM_REMOVE, TRUE, 2},
        {nullptr, 0, 0, PM_REMOVE, FALSE, 0},
    };
    // The rows share one queue, so their order matters. It starts as 1, 2, 3; the third row
    // removes 3, the fifth removes 1 and the sixth removes 2, which leaves the last row nothing to
    // find.
    for (const Case& c : cases) {
        // Reset so that a wParam left from the previous row cannot satisfy the check.
        msg = MSG{};
        EXPECT_EQ(PeekMessageA(&msg, c.window, c.min, c.max, c.remove), c.found) << c.wparam;
        if (c.found) {
            EXPECT_EQ(msg.wParam, c.wparam);
        }
    }
    gpcard_destroy_message_window(a);
    gpcard_destroy_message_window(b);
}

TEST(MessageWindows, PostsToDestroyedOrUnknownWindowsAreLost) {
    HWND window = gpcard_create_message_window();
    ASSERT_TRUE(PostMessageA(window, kSrq, 1, 0));
    ASSERT_TRUE(gpcard_destroy_message_window(window));
    // A destroyed window, a null one and a made-up handle value must all fail with the same error.
    for (HWND gone : {window, static_cast<HWND>(nullptr), reinterpret_cast<HWND>(uintptr_t{0x5000})}) {
        SetLastError(0);
        EXPECT_FALSE(PostMessageA(gone, kSrq, 1, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    }
    EXPECT_FALSE(gpcard_destroy_message_window(window));
    MSG msg{};
    // For a window that is gone GetMessageA must return -1 at once; waiting would hang the test.
    EXPECT_EQ(GetMessageA(&msg, window, 0, 0), -1);
    // The message posted before the window went is gone with it.
    HWND other = gpcard_create_message_window();
    // No window or range filter is given, so a leftover message would be found whichever window it
    // was filed under.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    gpcard_destroy_message_window(other);
}

TEST(MessageWindows, OnlyTheOwningThreadReceives) {
    HWND window = gpcard_create_message_window();
    ASSERT_TRUE(PostMessageA(window, kSrq, 8, 0));
    // Neither call may block on the wrong thread: GetMessageA reports an error for a window it
    // does not own, and PeekMessageA finds that thread's own queue empty.
    auto elsewhere = std::async(std::launch::async, [window] {
        MSG msg{};
        return std::make_pair(GetMessageA(&msg, window, 0, 0), PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    });
    // Bounds the wait, so a GetMessageA that blocks is reported as a failure.
    ASSERT_EQ(elsewhere.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(elsewhere.get(), std::make_pair(BOOL{-1}, BOOL{FALSE}));
    MSG msg{};
    // The message is still queued, so the attempts from the other thread did not consume it.
    EXPECT_EQ(GetMessageA(&msg, window, 0, 0), TRUE);
    EXPECT_EQ(msg.wParam, 8u);
    gpcard_destroy_message_window(window);
}

TEST(MessageWindows, GetMessageEndsWhenItsWindowIsDestroyed) {
    HWND window = gpcard_create_message_window();
    std::thread destroyer([window] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gpcard_destroy_message_window(window);
    });
    MSG msg{};
    // Nothing is ever posted, so only the destruction can end this wait. The result is -1 whether
    // the window goes during the wait or just before the call.
    EXPECT_EQ(GetMessageA(&msg, window, 0, 0), -1);
    destroyer.join();
}

}  // namespace
