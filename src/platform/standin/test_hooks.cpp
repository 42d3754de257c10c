// Fault injection, handle counts and the tick offset for test builds.
#ifdef GPCARD_STANDIN_TEST_HOOKS

#include "test_hooks.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "fault_points.h"
#include "handles.h"
#include "message_windows.h"

namespace gpcard::standin::test {
namespace {

// Sized by the last enumerator: CreateFileA is 8, giving 9 slots. A service added after it needs
// this line changed, or its index falls outside the array.
constexpr std::size_t kServices = static_cast<std::size_t>(Service::CreateFileA) + 1;

// FailNext fills this by position, skip before count, the reverse of its own parameter order.
struct Fault {
    int skip = 0;
    int count = 0;
    DWORD error = 0;
};

struct Faults {
    std::mutex mutex;
    std::array<Fault, kServices> armed{};
    std::set<std::string> hidden;
};

Faults& State() {
    static auto* faults = new Faults;
    return *faults;
}

// Relaxed access is enough, as no other data is published through the offset.
constinit std::atomic<DWORD> g_tick_offset{0};

// A close moves from armed to holding to neither. The closing thread and the test wait on the same
// condition variable for opposite values of holding, hence notify_all.
struct ThreadCloseHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;    // the next thread-handle close is to be held
    bool holding = false;  // a close is held now
};

ThreadCloseHold& Hold() {
    static auto* hold = new ThreadCloseHold;
    return *hold;
}

}  // namespace

void ThreadCloseHoldPoint() {
    ThreadCloseHold& hold = Hold();
    std::unique_lock lock(hold.mutex);
    if (!hold.armed) return;
    // Disarmed before the wait, so one arming holds one close and other threads' closes pass. The
    // wait gives up the mutex, which lets the test observe and release the hold.
    hold.armed = false;
    hold.holding = true;
    hold.changed.notify_all();
    hold.changed.wait(lock, [&] { return !hold.holding; });
}

void HoldNextThreadClose() {
    ThreadCloseHold& hold = Hold();
    std::lock_guard lock(hold.mutex);
    hold.armed = true;
}

bool WaitThreadCloseHeld() {
    ThreadCloseHold& hold = Hold();
    std::unique_lock lock(hold.mutex);
    // Tests the flag before sleeping, so a close held before this call is not missed.
    return hold.changed.wait_for(lock, std::chrono::seconds(5), [&] { return hold.holding; });
}

void ReleaseThreadClose() {
    ThreadCloseHold& hold = Hold();
    std::lock_guard lock(hold.mutex);
    // Disarming too means that an arming no close has used cannot stall a later one.
    hold.armed = false;
    hold.holding = false;
    hold.changed.notify_all();
}

// Counts down skip, then count. After FailNext(service, 2, 1) the first call passes, the next two
// fail and the fourth passes. Only a failing call touches the last error.
bool FaultInjected(Service service, DWORD natural_error) {
    DWORD error;
    {
        Faults& faults = State();
        std::lock_guard lock(faults.mutex);
        Fault& f = faults.armed[static_cast<std::size_t>(service)];
        if (f.count <= 0) return false;
        if (f.skip > 0) {
            --f.skip;
            return false;
        }
        --f.count;
        error = f.error != 0 ? f.error : natural_error;
    }
    SetLastError(error);
    return true;
}

bool EntryHidden(const char* name) {
    Faults& faults = State();
    std::lock_guard lock(faults.mutex);
    return faults.hidden.contains(name);
}

DWORD TickOffset() { return g_tick_offset.load(std::memory_order_relaxed); }

void FailNext(Service service, int count, int skip, DWORD error) {
    Faults& faults = State();
    std::lock_guard lock(faults.mutex);
    // Replaces what was armed for the service instead of adding to it; a count of 0 disarms it.
    faults.armed[static_cast<std::size_t>(service)] = Fault{skip, count, error};
}

void HideEntry(const char* name) {
    Faults& faults = State();
    std::lock_guard lock(faults.mutex);
    faults.hidden.insert(name);
}

void ClearFaults() {
    {
        Faults& faults = State();
        std::lock_guard lock(faults.mutex);
        faults.armed = {};
        faults.hidden.clear();
    }
    // Also frees a thread that is held now. Called after the block so that the two mutexes are
    // never held together. The tick offset is left as it is.
    ReleaseThreadClose();
}

std::size_t OpenHandles(HandleKind kind) {
    switch (kind) {
        case HandleKind::Event:
            return CountHandles(ObjectKind::Event);
        case HandleKind::Thread:
            return CountHandles(ObjectKind::Thread);
        case HandleKind::File:
            return CountHandles(ObjectKind::File);
        case HandleKind::DeviceInfoSet:
            return CountHandles(ObjectKind::DeviceInfoSet);
        case HandleKind::Window:
            return CountWindows();
        case HandleKind::Any:
            break;
    }
    // Windows have a counter of their own, so the total for Any has to add them.
    return CountAllHandles() + CountWindows();
}

void SetTickOffset(DWORD offset) { g_tick_offset.store(offset, std::memory_order_relaxed); }

}  // namespace gpcard::standin::test

#endif  // GPCARD_STANDIN_TEST_HOOKS
