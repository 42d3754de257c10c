// The stand-in's own handle table and tick hook; the Win32 behaviour of
// handles, events, threads, modules and local memory is in contract/.
#include "platform/standin/test_hooks.h"
#include "standin_test_support.h"

namespace {

using gpcard::standin::test::HandleKind;
using gpcard::standin::test::OpenHandles;

TEST(Handles, AreIndexPlusOneAndAClosedSlotIsReusedFirst) {
    const std::size_t before = OpenHandles(HandleKind::Event);
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenHandles(HandleKind::Event), before + 2);
    ASSERT_TRUE(CloseHandle(a));
    HANDLE c = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(c, a);
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_TRUE(CloseHandle(c));
    EXPECT_EQ(OpenHandles(HandleKind::Event), before);
}

TEST(TickCount, FollowsTheClockAndTheOffsetWrapsAt32Bits) {
    const DWORD a = GetTickCount();
    Sleep(30);
    const DWORD elapsed = GetTickCount() - a;
    EXPECT_GE(elapsed, 29u);
    EXPECT_LT(elapsed, 10000u);

    // Put the count just before the wrap: the difference stays right.
    gpcard::standin::test::SetTickOffset(0u - GetTickCount() - 5u);
    const DWORD before_wrap = GetTickCount();
    Sleep(20);
    const DWORD after_wrap = GetTickCount();
    gpcard::standin::test::SetTickOffset(0);
    EXPECT_GT(before_wrap, 0xFFFF0000u);
    EXPECT_LT(after_wrap, 0x10000u);
    EXPECT_GE(after_wrap - before_wrap, 19u);
}

}  // namespace
