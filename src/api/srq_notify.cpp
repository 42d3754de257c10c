// Service-request notification: a one-shot notify thread that waits inside
// the driver and posts WM_GP_SRQ to the caller's window.
#include <atomic>

#include "channel/request.h"
#include "gpcard.h"
#include "protocol.h"

using namespace gpcard;

namespace {

constexpr const char* kMarkerName = "WAITISRTHREAD";
constexpr DWORD kReadinessStepMs = 10;
constexpr DWORD kReadinessLimitMs = 1000;

// Arming while a notify thread is in the slot is refused (-2).  Turning the
// notification off answers the thread's wait, so whatever turns it off (mode 0,
// or a failed arming) then waits, bounded, for that thread to end: arming again
// right after works, and a thread the driver leaves waiting still refuses it.
constexpr DWORD kThreadEndLimitMs = 1000;

// The thread could not be started, or an earlier one still waits.
constexpr int32_t kArmingRefused = GPCARD_NO_ADDRESS_LEN;

// The one slot for the notify thread's handle.  It holds kArming from the
// moment an arming has claimed it until the thread's handle is stored, so a
// second arming is refused rather than overwriting it.
constinit std::atomic<HANDLE> g_hSrqThread{nullptr};
constinit char g_armingToken = 0;
constexpr HANDLE kArming = &g_armingToken;

// How many notify threads have been started, and how many have ended.  A
// thread is counted as started before it runs and as ended once it has freed
// the slot, so that a waiter that sees the end can arm again at once.  Each
// waiter waits for its thread by number (a handle value is reused once
// closed): an earlier thread that is counted late, after a new arming has
// claimed the slot, cannot end the new arming's wait for its own thread.
std::atomic<uint32_t> g_srqThreadsStarted{0};
std::atomic<uint32_t> g_srqThreadsEnded{0};

// The reference on this module that the next notify thread takes over, so that
// unloading the library cannot pull its code from under the thread.
constinit std::atomic<HMODULE> g_srqModule{nullptr};

int32_t SrqNotifyOn() { return IssueForStatus(IOCTL_GP_SRQ_NOTIFY_ON); }
int32_t SrqNotifyOff() { return IssueForStatus(IOCTL_GP_SRQ_NOTIFY_OFF); }

WPARAM NoticeFor(bool succeeded, uint32_t answer) {
    if (succeeded && (answer == GP_SRQ_NOTICE_1 || answer == GP_SRQ_NOTICE_4)) return answer;
    return GP_SRQ_NOTICE_FAILED;
}

// The driver is meant to hold the call until it has an answer; one that pends
// it instead is waited for, so the request never outlives this stack.  The
// event is the thread's own, made before it announces that it is ready.
WPARAM WaitForNotice(HANDLE event) {
    Answer32 answer{};
    const RequestResult result = IssueRequestOn(event, IOCTL_GP_SRQ_NOTIFY_WAIT, {nullptr, 0, &answer, sizeof answer});
    return NoticeFor(result.succeeded, answer.value.Get());
}

[[noreturn]] void EndNotifyThread(HMODULE module) {
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    ExitThread(0);
}

void ReleaseThreadSlot() {
    const HANDLE own = g_hSrqThread.exchange(nullptr);
    CloseHandle(own);
    g_srqThreadsEnded.fetch_add(1);
}

// True once the notify thread with this number (counted from 1, wrapping) has
// freed the slot; false after kThreadEndLimitMs.  Ends may be counted out of
// order, but none after that thread's can come before it has freed the slot,
// so the count reaches its number only then.
bool AwaitThreadEnd(uint32_t thread) {
    const DWORD start = GetTickCount();
    while (static_cast<int32_t>(g_srqThreadsEnded.load() - thread) < 0) {
        if (GetTickCount() - start >= kThreadEndLimitMs) return false;
        Sleep(1);
    }
    return true;
}

DWORD WINAPI SrqNotifyThread(LPVOID parameter) {
    const HWND window = static_cast<HWND>(parameter);
    // Taken before anything else, while the arming that stored it still waits.
    const HMODULE module = g_srqModule.exchange(nullptr);
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE marker = event != nullptr ? CreateEventA(nullptr, FALSE, FALSE, kMarkerName) : nullptr;
    if (marker == nullptr) {
        if (event != nullptr) CloseHandle(event);
        ReleaseThreadSlot();
        EndNotifyThread(module);
    }
    const WPARAM notice = WaitForNotice(event);
    CloseHandle(marker);
    // The slot is free before the notice is posted, so that a window that
    // arms again on receiving it is not refused.
    ReleaseThreadSlot();
    CloseHandle(event);
    PostMessageA(window, WM_GP_SRQ, notice, 0);
    EndNotifyThread(module);
}

// A reference on this module for the notify thread, or null.
HMODULE PinThisModule() {
    const auto code = reinterpret_cast<LPCSTR>(&SrqNotifyThread);
    HMODULE module = nullptr;
#ifdef _WIN32
    // Looked up at run time, so that the DLL needs nothing of kernel32 that an
    // older Windows lacks; without it, loading our own file again takes the
    // same reference.
    using GetModuleHandleExFunction = BOOL(WINAPI*)(DWORD, LPCSTR, HMODULE*);
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    const FARPROC entry = kernel != nullptr ? GetProcAddress(kernel, "GetModuleHandleExA") : nullptr;
    const auto getModuleHandleEx = reinterpret_cast<GetModuleHandleExFunction>(reinterpret_cast<void (*)()>(entry));
    if (getModuleHandleEx == nullptr) {
        MEMORY_BASIC_INFORMATION region;
        char path[MAX_PATH];
        if (VirtualQuery(code, &region, sizeof region) == 0) return nullptr;
        const DWORD length = GetModuleFileNameA(static_cast<HMODULE>(region.AllocationBase), path, MAX_PATH);
        return length != 0 && length < MAX_PATH ? LoadLibraryA(path) : nullptr;
    }
    if (!getModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, code, &module)) module = nullptr;
#else
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, code, &module)) module = nullptr;
#endif
    return module;
}

int32_t Arm(HWND window) {
    HANDLE expected = nullptr;
    if (!g_hSrqThread.compare_exchange_strong(expected, kArming)) return kArmingRefused;

    const HMODULE module = PinThisModule();
    const HANDLE thread = CreateThread(nullptr, 0, SrqNotifyThread, window, CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) {
        if (module != nullptr) FreeLibrary(module);
        g_hSrqThread.store(nullptr);
        return kArmingRefused;
    }
    g_srqModule.store(module);
    // Resumed only once its handle is in the slot, which the thread releases.
    const uint32_t number = g_srqThreadsStarted.fetch_add(1) + 1;
    g_hSrqThread.store(thread);
    ResumeThread(thread);

    const DWORD start = GetTickCount();
    do {
        Sleep(kReadinessStepMs);
        const HANDLE marker = OpenEventA(EVENT_ALL_ACCESS, FALSE, kMarkerName);
        if (marker != nullptr) {
            CloseHandle(marker);
            break;
        }
    } while (GetTickCount() - start < kReadinessLimitMs);

    if (SrqNotifyOn() == GPCARD_OK) return GPCARD_OK;
    SrqNotifyOff();
    AwaitThreadEnd(number);
    return GPCARD_SRQ_ON_FAILED;
}

// Turning notification off answers a waiting thread; it is given the time to
// end, so that arming again right after finds the slot free.
void Disarm() {
    const uint32_t started = g_srqThreadsStarted.load();
    const bool running = g_srqThreadsEnded.load() != started;
    SrqNotifyOff();
    if (running) AwaitThreadEnd(started);
}

}  // namespace

int GPCARD_API gp_srq(HWND window, int mode) {
    switch (mode) {
        case 0:
            Disarm();
            return GPCARD_OK;
        case 1:
            return Arm(window);
        default:
            return GPCARD_FAILED;
    }
}
