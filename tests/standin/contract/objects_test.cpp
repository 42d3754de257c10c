// Handles, events, threads, modules and local memory as Win32 defines them.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "contract.h"

namespace {

using standin_contract::Differs;
using standin_contract::kRealWindows;

TEST(Handles, CloseRejectsNullUnknownWrongKindAndClosedHandles) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(CloseHandle(event));

    std::vector<HANDLE> bad = {nullptr, reinterpret_cast<HANDLE>(uintptr_t{0x7FFF})};
    // Windows may give a closed handle's value to the next object made by any
    // thread of the process (the test framework's own), so only the
    // stand-in, where nothing else makes objects here, is asked about it.
    if (!kRealWindows) bad.push_back(event);
    for (HANDLE h : bad) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h)) << h;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << h;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
    }

    // On Windows INVALID_HANDLE_VALUE is the pseudo-handle of the current
    // process: closing it succeeds and does nothing, waiting on it times out.
    constexpr const char* kPseudoHandle = "INVALID_HANDLE_VALUE is the current process on Windows";
    SetLastError(0);
    EXPECT_EQ(CloseHandle(INVALID_HANDLE_VALUE), Differs<BOOL>(TRUE, FALSE, kPseudoHandle));
    if (!kRealWindows) {
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), Differs<DWORD>(WAIT_TIMEOUT, WAIT_FAILED, kPseudoHandle));
    if (!kRealWindows) {
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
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
    // A device information set is a pointer on Windows, not a handle: one
    // that is not a set is not checked and faults there.  The stand-in's
    // sets live in its handle table and are checked like the rest.
    if (!kRealWindows) {
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(event));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Wine's CancelIoEx cancels nothing and succeeds on a handle that is no
    // file; the stand-in refuses it like its other calls.
    SetLastError(0);
    EXPECT_EQ(CancelIoEx(event, nullptr), Differs<BOOL>(TRUE, FALSE, "CancelIoEx on a handle that is no file"));
    if (!kRealWindows) {
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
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
        for (int i = 0; i < 1000 && probe.runs.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    for (const char* name : {"SETUPAPI.DLL", "setupapi.dll", "SetupAPI", "setupapi"})
        EXPECT_NE(GetModuleHandleA(name), nullptr) << name;
    // The stand-in is only the SETUPAPI module the library asks for; Windows
    // has every loaded DLL, KERNEL32 among them.
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA("KERNEL32.DLL") != nullptr, Differs(true, false, "only SETUPAPI is a module"));
    if (!kRealWindows) {
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }

    HMODULE setupapi = GetModuleHandleA("SETUPAPI.DLL");
    const FARPROC enumerate = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&SetupDiEnumDeviceInterfaces));
    const FARPROC detail = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&SetupDiGetDeviceInterfaceDetailA));
    // The older entry names, which the library falls back to, are the
    // stand-in's own: Wine's SETUPAPI exports only the current ones.  The
    // stand-in has no wide-character entries.
    constexpr const char* kOlderNames = "the older entry names are the stand-in's";
    constexpr const char* kNoWide = "the stand-in has no wide-character entries";
    const struct {
        const char* name;
        FARPROC expected;
    } entries[] = {
        {"SetupDiEnumDeviceInterfaces", enumerate},
        {"SetupDiEnumInterfaceDevice", Differs<FARPROC>(nullptr, enumerate, kOlderNames)},
        {"SetupDiGetDeviceInterfaceDetailA", detail},
        {"SetupDiGetInterfaceDeviceDetailA", Differs<FARPROC>(nullptr, detail, kOlderNames)},
    };
    for (const auto& e : entries) EXPECT_EQ(GetProcAddress(setupapi, e.name), e.expected) << e.name;
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(setupapi, "SetupDiGetDeviceInterfaceDetailW") != nullptr, Differs(true, false, kNoWide));
    if (!kRealWindows) {
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
}

TEST(Modules, ModuleFromAddressIsTheOneHoldingIt) {
    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCSTR>(&GetModuleHandleExA), &module));
    EXPECT_NE(module, nullptr);
    int on_stack = 0;
    SetLastError(0);
    EXPECT_FALSE(
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&on_stack), &module));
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

    // A 64-bit Windows process may well get 2 GiB; the stand-in refuses it
    // in every build, as a 32-bit Windows process does.
    std::vector<SIZE_T> huge_sizes = {~SIZE_T{0}};
    if (!kRealWindows || sizeof(void*) == 4) huge_sizes.push_back(SIZE_T{0x80000000u});
    for (SIZE_T huge : huge_sizes) {
        SetLastError(0);
        EXPECT_EQ(LocalAlloc(LPTR, huge), nullptr) << huge;
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY) << huge;
    }
}

}  // namespace
