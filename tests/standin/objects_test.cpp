// The stand-in's own handle table, its kept local blocks and its tick hook;
// the Win32 behaviour of handles, events, threads, modules and local memory
// is in contract/.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/standin/sanitizers.h"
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

// A value the table never handed out is no handle, whether its slot lies in
// a part of the table already made (just past the last handle), far beyond
// it, or wraps the index arithmetic.
TEST(Handles, ValuesNeverHandedOutAreInvalidForEveryCall) {
    HANDLE last = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(last, nullptr);
    const auto past = reinterpret_cast<uintptr_t>(last) + 1;
    for (const uintptr_t value : {past, past + 7, uintptr_t{1} << 20, uintptr_t{1} << 32, UINTPTR_MAX}) {
        HANDLE h = reinterpret_cast<HANDLE>(value);
        OVERLAPPED record{};
        record.hEvent = last;
        DWORD count = 0;
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h)) << value;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << value;
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << value;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << value;
        EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, &count, &record)) << value;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << value;
        EXPECT_FALSE(CloseHandle(h)) << value;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << value;
    }
    EXPECT_TRUE(CloseHandle(last));
}

// A kept block given out again has room for what is asked, at each edge of
// the sizes that share a kept block (the block's allocation holds a header of
// 16 bytes before it), and a size past the largest kept one is served too.
TEST(LocalMemory, AKeptBlockHasRoomForEverySizeOfItsClass) {
    const SIZE_T sizes[] = {1, 2, 31, 32, 33, 63, 64, 65, 4095, 4096, 4097, 65536, 65537, 131072, 131073};
    for (const SIZE_T freed : sizes) {
        for (const SIZE_T asked : sizes) {
            void* first = LocalAlloc(LMEM_FIXED, freed);
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(LocalFree(first), nullptr);
            auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, asked));
            ASSERT_NE(block, nullptr);
#if !GPCARD_ADDRESS_SANITIZER  // there every block is plain malloc's, with no header
            EXPECT_GE(malloc_usable_size(block - 16), asked + 16) << freed << " then " << asked;
#endif
            std::memset(block, 0x5A, asked);
            EXPECT_EQ(LocalFree(block), nullptr);
        }
    }
}

// Freed blocks of the common sizes are given out again: a block used and
// freed must come back zero-filled when asked so, blocks in use at once are
// distinct and keep their bytes, and a block freed by another thread or
// left kept at a thread's exit is fine.
TEST(LocalMemory, ReusedBlocksAreZeroFilledOnRequestAndDistinct) {
    for (SIZE_T size : {SIZE_T{4096}, SIZE_T{65536}, SIZE_T{3000}, SIZE_T{4}, SIZE_T{33}}) {
        for (int round = 0; round < 3; ++round) {
            auto* used = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, size));
            ASSERT_NE(used, nullptr);
            std::memset(used, 0xAB, size);
            EXPECT_EQ(LocalFree(used), nullptr);
            auto* zeroed = static_cast<unsigned char*>(LocalAlloc(LPTR, size));
            ASSERT_NE(zeroed, nullptr);
            for (SIZE_T i = 0; i < size; ++i) ASSERT_EQ(zeroed[i], 0) << size << ": " << i;
            EXPECT_EQ(LocalFree(zeroed), nullptr);
        }
    }
    std::vector<unsigned char*> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, 65536)));
        ASSERT_NE(held.back(), nullptr);
        std::memset(held.back(), i, 65536);
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(held[i][0], i);
        EXPECT_EQ(held[i][65535], i);
        EXPECT_EQ(LocalFree(held[i]), nullptr);
    }
    // Threads taking and giving back blocks at once never share one.
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &shared] {
            for (int i = 0; i < 2000; ++i) {
                auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, i % 2 ? 4096 : 65536));
                if (block == nullptr) continue;
                std::memset(block, t + 1, 64);
                std::this_thread::yield();
                for (int k = 0; k < 64; ++k)
                    if (block[k] != t + 1) ++shared;
                LocalFree(block);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared.load(), 0);

    void* from_here = LocalAlloc(LMEM_FIXED, 4096);
    ASSERT_NE(from_here, nullptr);
    std::thread([from_here] {
        EXPECT_EQ(LocalFree(from_here), nullptr);
        void* kept = LocalAlloc(LMEM_FIXED, 4096);
        EXPECT_EQ(LocalFree(kept), nullptr);  // kept by this thread until it ends
    }).join();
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
