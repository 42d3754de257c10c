// Service-request notification: a one-shot notify thread that waits inside
// the driver and posts WM_GP_SRQ to the caller's window.
#include <atomic>

#include "channel/device.h"
#include "channel/protocol.h"
#include "channel/request.h"
#include "gpcard.h"

using namespace gpcard;

namespace {

constexpr const char* kMarkerName = "WAITISRTHREAD";
constexpr DWORD kReadinessStepMs = 10;
constexpr DWORD kReadinessLimitMs = 1000;

// The one slot for the notify thread's handle.  It holds kArming from the
// moment an arming has claimed it until the thread's handle is stored, so a
// second arming is refused rather than overwriting it.
std::atomic<HANDLE> g_hSrqThread{nullptr};
char g_armingToken;
const HANDLE kArming = &g_armingToken;

// The reference on this module that the running notify thread holds, so that
// unloading the library cannot pull its code from under the thread.
std::atomic<HMODULE> g_srqModule{nullptr};

int32_t SrqNotifyOn() { return IssueCompleting(IOCTL_GP_SRQ_NOTIFY_ON); }
int32_t SrqNotifyOff() { return IssueCompleting(IOCTL_GP_SRQ_NOTIFY_OFF); }

WPARAM NoticeFor(bool succeeded, uint32_t answer) {
    if (succeeded && (answer == GP_SRQ_NOTICE_1 || answer == GP_SRQ_NOTICE_4)) return answer;
    return GP_SRQ_NOTICE_FAILED;
}

// The driver is meant to hold the call until it has an answer; one that pends
// it instead is waited for, so the request never outlives this stack.
WPARAM WaitForNotice(HANDLE event) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    Answer32 answer{};
    DWORD count = 0;
    const BOOL issued =
        DeviceIoControl(g_hDevice, IOCTL_GP_SRQ_NOTIFY_WAIT, nullptr, 0, &answer, sizeof answer, &count, &overlapped);
    bool succeeded = issued != FALSE;
    if (!issued && GetLastError() == ERROR_IO_PENDING) AwaitRequest(issued, &overlapped, &count, &succeeded);
    return NoticeFor(succeeded, answer.value.Get());
}

[[noreturn]] void EndNotifyThread() {
    const HMODULE module = g_srqModule.load();
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    ExitThread(0);
}

void ReleaseThreadSlot() { CloseHandle(g_hSrqThread.exchange(nullptr)); }

DWORD WINAPI SrqNotifyThread(LPVOID parameter) {
    const HWND window = static_cast<HWND>(parameter);
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE marker = event != nullptr ? CreateEventA(nullptr, FALSE, FALSE, kMarkerName) : nullptr;
    if (marker == nullptr) {
        if (event != nullptr) CloseHandle(event);
        ReleaseThreadSlot();
        EndNotifyThread();
    }
    const WPARAM notice = WaitForNotice(event);
    CloseHandle(marker);
    // The slot is free before the notice is posted, so that a window that
    // arms again on receiving it is not refused.
    ReleaseThreadSlot();
    CloseHandle(event);
    PostMessageA(window, WM_GP_SRQ, notice, 0);
    EndNotifyThread();
}

int32_t Arm(HWND window) {
    HANDLE expected = nullptr;
    if (!g_hSrqThread.compare_exchange_strong(expected, kArming)) return -2;

    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&SrqNotifyThread),
                            &module)) {
        module = nullptr;
    }
    const HANDLE thread = CreateThread(nullptr, 0, SrqNotifyThread, window, CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) {
        if (module != nullptr) FreeLibrary(module);
        g_hSrqThread.store(nullptr);
        return -2;
    }
    g_srqModule.store(module);
    // Resumed only once its handle is in the slot, which the thread releases.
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

    if (SrqNotifyOn() == 0) return 0;
    SrqNotifyOff();
    return -4;
}

}  // namespace

int GPCARD_API gp_srq(HWND window, int mode) {
    switch (mode) {
        case 0:
            SrqNotifyOff();
            return 0;
        case 1:
            return Arm(window);
        default:
            return -1;
    }
}
