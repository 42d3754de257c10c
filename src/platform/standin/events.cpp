// CreateEventA, OpenEventA, SetEvent, ResetEvent.  Named events live in one
// table per process; the name goes away with the event's last handle.
#include "events.h"

#include <pthread.h>

#include <chrono>
#include <map>
#include <memory>
#include <new>

#include "fault_points.h"
#include "handles.h"
#include "kept_blocks.h"
#include "platform/wire_client/futex.h"

namespace gpcard::standin {
namespace {

// The table holds weak pointers, so a name never keeps its event alive. The mutex covers lookup
// and insertion as one step; two threads creating the same name get the same event.
struct NameTable {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Event>> events;
};

// Never destroyed, because a named event may be released during static destruction and its
// destructor still needs the table.
NameTable& Names() {
    static auto* names = new NameTable;
    return *names;
}

// Each thread keeps the unnamed event it made last: closed, it stays in its
// handle slot, and the thread's next CreateEventA hands it out again when
// nothing refers to it any more, as the library makes and closes one event
// per call.  The thread's end lets it go.
constinit thread_local HANDLE t_kept_event = nullptr;

struct ThreadEndWatch {
    ThreadEndWatch() {
        ok = pthread_key_create(&key, [](void* kept) { UnkeepHandle(kept); }) == 0;
    }
    ~ThreadEndWatch() {
        if (ok) pthread_key_delete(key);
    }
    ThreadEndWatch(const ThreadEndWatch&) = delete;
    ThreadEndWatch& operator=(const ThreadEndWatch&) = delete;
    pthread_key_t key{};
    bool ok = false;
};

HANDLE CreateUnnamedEvent(bool manual_reset, bool initial_state) {
    if (t_kept_event != nullptr) {
        const Reopened reopened = ReopenKeptHandle(t_kept_event, [&](KernelObject& o) {
            if (o.kind() != ObjectKind::Event) return false;
            static_cast<Event&>(o).Renew(manual_reset, initial_state);
            return true;
        });
        if (reopened == Reopened::Yes) return t_kept_event;
        // Still open: this event is an ordinary one.
        if (reopened == Reopened::InUse)
            return InsertHandle(std::allocate_shared<Event>(KeptAllocator<Event>(), manual_reset, initial_state));
        t_kept_event = nullptr;
    }
    static ThreadEndWatch watch;
    HANDLE handle =
        watch.ok ? InsertKeptHandle(std::allocate_shared<Event>(KeptAllocator<Event>(), manual_reset, initial_state))
                 : InsertHandle(std::allocate_shared<Event>(KeptAllocator<Event>(), manual_reset, initial_state));
    if (handle != nullptr && watch.ok) {
        if (pthread_setspecific(watch.key, handle) == 0) {
            t_kept_event = handle;
        } else {
            UnkeepHandle(handle);
        }
    }
    return handle;
}

}  // namespace

using wire_client::FutexWait;
using wire_client::FutexWake;

Event::Event(bool manual_reset, bool initial_state, std::string name)
    : Waitable(kKind), state_(initial_state ? kSignalled : 0), manual_reset_(manual_reset), name_(std::move(name)) {}

void Event::Renew(bool manual_reset, bool initial_state) {
    manual_reset_ = manual_reset;
    state_.store(initial_state ? kSignalled : 0, std::memory_order_relaxed);
}

Event::~Event() {
    if (name_.empty()) return;
    NameTable& names = Names();
    std::lock_guard lock(names.mutex);
    // The last owner is gone by the time this runs, so the event's own entry reads as expired. If
    // CreateEventA has already put a new event under the name, the entry is live and must stay.
    auto it = names.events.find(name_);
    // A later event of the same name may have taken the entry already.
    if (it != names.events.end() && it->second.expired()) names.events.erase(it);
}

void Event::Set() {
    if (state_.fetch_or(kSignalled, std::memory_order_release) >= kOneWaiter)
        FutexWake(state_, manual_reset_ ? INT_MAX : 1);
}

void Event::Reset() {
    if (state_.load(std::memory_order_relaxed) & kSignalled) state_.fetch_and(~kSignalled, std::memory_order_relaxed);
}

bool Event::Take() {
    uint32_t seen = state_.load(std::memory_order_acquire);
    if (manual_reset_) return (seen & kSignalled) != 0;
    while (seen & kSignalled)
        if (state_.compare_exchange_weak(seen, seen & ~kSignalled, std::memory_order_acquire)) return true;
    return false;
}

DWORD Event::Wait(DWORD milliseconds) {
    if (Take()) return WAIT_OBJECT_0;
    if (milliseconds == 0) return WAIT_TIMEOUT;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    // Counted as a waiter before the last look, so that a Set after it wakes us.
    state_.fetch_add(kOneWaiter, std::memory_order_relaxed);
    DWORD result = WAIT_OBJECT_0;
    for (;;) {
        if (Take()) break;
        const uint32_t seen = state_.load(std::memory_order_relaxed);
        if (seen & kSignalled) continue;
        if (milliseconds == INFINITE) {
            FutexWait(state_, seen);
            continue;
        }
        const std::chrono::nanoseconds left = deadline - Clock::now();
        if (left.count() <= 0) {
            result = WAIT_TIMEOUT;
            break;
        }
        timespec timeout{};
        timeout.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
        timeout.tv_nsec = (left % std::chrono::seconds(1)).count();
        FutexWait(state_, seen, &timeout);
    }
    state_.fetch_sub(kOneWaiter, std::memory_order_relaxed);
    return result;
}

}  // namespace gpcard::standin

using namespace gpcard::standin;

extern "C" {

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    GPCARD_FAULT_POINT(CreateEventA, ERROR_NOT_ENOUGH_MEMORY, nullptr);
    try {
        if (name == nullptr || name[0] == '\0') {
            HANDLE handle = CreateUnnamedEvent(manual_reset != FALSE, initial_state != FALSE);
            SetLastError(handle != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY);
            return handle;
        }
        std::shared_ptr<Event> event;
        bool existed = false;
        {
            NameTable& names = Names();
            std::lock_guard lock(names.mutex);
            std::weak_ptr<Event>& entry = names.events[name];
            event = entry.lock();
            existed = event != nullptr;
            if (!event) {
                event = std::allocate_shared<Event>(KeptAllocator<Event>(), manual_reset != FALSE,
                                                    initial_state != FALSE, name);
                entry = event;
            }
        }
        HANDLE handle = InsertHandle(std::move(event));
        if (handle == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // Windows sets the last error on success too: ERROR_ALREADY_EXISTS or 0.
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HANDLE WINAPI OpenEventA(DWORD, BOOL, LPCSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<Event> event;
    {
        NameTable& names = Names();
        std::lock_guard lock(names.mutex);
        auto it = names.events.find(name);
        // An event in the middle of destruction may still have its entry; the lock then gives null
        // and the name is reported as not found.
        if (it != names.events.end()) event = it->second.lock();
    }
    if (!event) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    HANDLE handle = InsertHandle(std::move(event));
    if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return handle;
}

BOOL WINAPI SetEvent(HANDLE event) {
    // The shared pointer keeps the event alive through Set even if its handle is closed meanwhile.
    std::shared_ptr<Event> found = FindHandleOf<Event>(event);
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    found->Set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE event) {
    std::shared_ptr<Event> found = FindHandleOf<Event>(event);
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    found->Reset();
    return TRUE;
}

}  // extern "C"
