// Handles, events, threads, modules, local memory and the tick count.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/standin/test_hooks.h"
#include "standin_test_support.h"

namespace {

using gpcard::standin::test::HandleKind;
using gpcard::standin::test::OpenHandles;

TEST(Handles, CloseRejectsNullUnknownWrongKindAndClosedHandles) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(CloseHandle(event));

    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, event, reinterpret_cast<HANDLE>(uintptr_t{0x7FFF})};
    for (HANDLE h : bad) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h)) << h;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << h;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
    }
}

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

TEST(Handles, AreTypeCheckedOnEveryUse) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED record{};
    DWORD count = 0;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(event, 1, nullptr, 0, nullptr, 0, &count, &record));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ResumeThread(event), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CancelIoEx(event, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The failed uses left the event alone.
    EXPECT_TRUE(CloseHandle(event));
}

TEST(Events, ManualResetStaysSignalledAutoResetReleasesOneWait) {
    struct Case {
        BOOL manual;
        DWORD second_wait;
    } cases[] = {{TRUE, WAIT_OBJECT_0}, {FALSE, WAIT_TIMEOUT}};
    for (const Case& c : cases) {
        HANDLE event = CreateEventA(nullptr, c.manual, FALSE, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << c.manual;
        EXPECT_EQ(WaitForSingleObject(event, 0), c.second_wait) << c.manual;
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        CloseHandle(event);
    }
    HANDLE initially_set = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initially_set, 0), WAIT_OBJECT_0);
    CloseHandle(initially_set);
}

TEST(Events, TimedWaitTimesOutAndAnotherThreadCanWakeIt) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

    std::thread setter([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(event);
}

TEST(Events, NamedEventIsSharedByNameAndGoesWithItsLastHandle) {
    const char* name = "GPCARD-STANDIN-TEST-NAMED";
    SetLastError(1234);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE first = CreateEventA(nullptr, FALSE, FALSE, name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The existing event, with its own reset mode, not a new manual one.
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    ASSERT_NE(opened, nullptr);
    EXPECT_NE(opened, first);

    SetEvent(opened);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);  // auto reset, shared

    CloseHandle(first);
    CloseHandle(second);
    HANDLE still = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    EXPECT_NE(still, nullptr);
    CloseHandle(still);
    CloseHandle(opened);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

struct ThreadProbe {
    std::atomic<int> runs{0};
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool exit_early = false;
    ~ThreadProbe() { CloseHandle(release); }
};

DWORD WINAPI ProbeThread(LPVOID parameter) {
    auto* probe = static_cast<ThreadProbe*>(parameter);
    probe->runs.fetch_add(1);
    WaitForSingleObject(probe->release, 10000);
    if (probe->exit_early) ExitThread(7);
    return 0;
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResumeAndItsHandleIsSignalledAtTheEnd) {
    for (bool exit_early : {false, true}) {
        ThreadProbe probe;
        probe.exit_early = exit_early;
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, ProbeThread, &probe, CREATE_SUSPENDED, &id);
        ASSERT_NE(thread, nullptr);
        EXPECT_NE(id, 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(probe.runs.load(), 0);
        EXPECT_EQ(ResumeThread(thread), 1u);
        EXPECT_EQ(ResumeThread(thread), 0u);
        for (int i = 0; i < 1000 && probe.runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(probe.runs.load(), 1);
        EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
        SetEvent(probe.release);
        EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "ExitThread: " << exit_early;
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
        EXPECT_TRUE(CloseHandle(thread));
    }
}

struct Handoff {
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Handoff() {
        CloseHandle(release);
        CloseHandle(done);
    }
};

DWORD WINAPI HandoffThread(LPVOID parameter) {
    auto* handoff = static_cast<Handoff*>(parameter);
    WaitForSingleObject(handoff->release, 10000);
    SetEvent(handoff->done);  // the last use of the handoff
    return 0;
}

TEST(Threads, ThreadRunsOnAfterItsHandleIsClosedAndIdIsOptional) {
    Handoff handoff;
    HANDLE thread = CreateThread(nullptr, 0, HandoffThread, &handoff, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    SetEvent(handoff.release);
    EXPECT_EQ(WaitForSingleObject(handoff.done, 10000), WAIT_OBJECT_0);
}

TEST(Modules, SetupapiEntriesAreFoundUnderBothNames) {
    for (const char* name : {"SETUPAPI.DLL", "setupapi.dll", "SetupAPI", "setupapi"}) EXPECT_NE(GetModuleHandleA(name), nullptr) << name;
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA("KERNEL32.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    HMODULE setupapi = GetModuleHandleA("SETUPAPI.DLL");
    const struct {
        const char* name;
        FARPROC expected;
    } entries[] = {
        {"SetupDiEnumDeviceInterfaces", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&SetupDiEnumDeviceInterfaces))},
        {"SetupDiEnumInterfaceDevice", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&SetupDiEnumDeviceInterfaces))},
        {"SetupDiGetDeviceInterfaceDetailA",
         reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&SetupDiGetDeviceInterfaceDetailA))},
        {"SetupDiGetInterfaceDeviceDetailA",
         reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&SetupDiGetDeviceInterfaceDetailA))},
    };
    for (const auto& e : entries) EXPECT_EQ(GetProcAddress(setupapi, e.name), e.expected) << e.name;
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(setupapi, "SetupDiGetDeviceInterfaceDetailW"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST(Modules, ModuleFromAddressIsTheOneHoldingIt) {
    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCSTR>(&GetModuleHandleExA), &module));
    EXPECT_NE(module, nullptr);
    int on_stack = 0;
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&on_stack),
                                    &module));
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(LocalMemory, ZeroFilledOnRequestAndHugeBlocksFailCleanly) {
    auto* zeroed = static_cast<unsigned char*>(LocalAlloc(LPTR, 4096));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(zeroed[i], 0) << i;
    EXPECT_EQ(LocalFree(zeroed), nullptr);
    void* fixed = LocalAlloc(LMEM_FIXED, 16);
    ASSERT_NE(fixed, nullptr);
    std::memset(fixed, 0xAB, 16);
    EXPECT_EQ(LocalFree(fixed), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);

    for (SIZE_T huge : {SIZE_T{0x80000000u}, ~SIZE_T{0}}) {
        SetLastError(0);
        EXPECT_EQ(LocalAlloc(LPTR, huge), nullptr) << huge;
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY) << huge;
    }
}

// Freed blocks of the common sizes are given out again: a block used and
// freed must come back zero-filled when asked so, blocks in use at once are
// distinct and keep their bytes, and a block freed by another thread or
// left kept at a thread's exit is fine.
TEST(LocalMemory, ReusedBlocksAreZeroFilledOnRequestAndDistinct) {
    for (SIZE_T size : {SIZE_T{4096}, SIZE_T{65536}, SIZE_T{3000}}) {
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
        EXPECT_EQ(LocalFree(kept), nullptr);   // kept by this thread until it ends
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
