// CreateEventA, OpenEventA, SetEvent, ResetEvent.  Named events live in one
// table per process; the name goes away with the event's last handle.
#include "events.h"

#include <map>
#include <memory>
#include <new>

#include "fault_points.h"
#include "handles.h"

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

}  // namespace

Event::Event(bool manual_reset, bool initial_state, std::string name)
    : Waitable(kKind), manual_reset_(manual_reset), signalled_(initial_state), name_(std::move(name)) {}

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

// The flag changes under the mutex so that a waiter cannot miss it between testing and sleeping.
// An auto-reset signal can release just one waiter, so waking one is enough.
void Event::Set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    if (manual_reset_)
        changed_.notify_all();
    else
        changed_.notify_one();
}

void Event::Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

// An auto-reset signal is consumed under the same lock that saw it, so one signal releases one
// waiter. Signals do not add up: two Set calls before a wait let one wait through, and the next
// one blocks. A timeout of 0 only polls.
DWORD Event::Wait(DWORD milliseconds) {
    std::unique_lock lock(mutex_);
    if (!WaitFor(changed_, lock, milliseconds, [this] { return signalled_; })) return WAIT_TIMEOUT;
    if (!manual_reset_) signalled_ = false;
    return WAIT_OBJECT_0;
}

}  // namespace gpcard::standin

using namespace gpcard::standin;

extern "C" {

// If the name already belongs to a live event, the caller gets another handle to it and both
// manual_reset and initial_state are ignored. An empty name means an unnamed event.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    GPCARD_FAULT_POINT(CreateEventA, ERROR_NOT_ENOUGH_MEMORY, nullptr);
    try {
        std::shared_ptr<Event> event;
        bool existed = false;
        if (name != nullptr && name[0] != '\0') {
            NameTable& names = Names();
            std::lock_guard lock(names.mutex);
            // A missing name gets an empty entry here, and locking it gives null just as an
            // expired one does, so both cases create the event below.
            std::weak_ptr<Event>& entry = names.events[name];
            event = entry.lock();
            existed = event != nullptr;
            if (!event) {
                event = std::make_shared<Event>(manual_reset != FALSE, initial_state != FALSE, name);
                entry = event;
            }
        } else {
            event = std::make_shared<Event>(manual_reset != FALSE, initial_state != FALSE);
        }
        // Done after the name lock is released: if the table is full, the new event dies here and
        // its destructor takes that lock.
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
