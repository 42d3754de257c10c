// The handle table, the thread's last error, CloseHandle and
// WaitForSingleObject.
#include "handles.h"

#include <pthread.h>

#include <type_traits>

#include "fault_points.h"
#include "object_table.h"

namespace gpcard::standin {

// Made before any code runs and never destroyed (it has nothing to destroy:
// its slots live in chunks of their own), as the unload step closes handles
// from a destructor that may run after this file's other statics are gone.
constinit ObjectTable<KernelObject> g_handles;
static_assert(std::is_trivially_destructible_v<ObjectTable<KernelObject>>);

namespace {

constinit thread_local DWORD t_last_error = ERROR_SUCCESS;

ObjectTable<KernelObject>& Table() { return g_handles; }

// A lookup another thread had under way at a fork must not leave the child a
// slot that no removal can take.  Registered with the first handle made (the
// library has no static initialiser).
void RenewAtFork() {
    [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, [] { g_handles.RenewInChild(); });
}

uintptr_t Value(HANDLE handle) { return HandleValue(handle); }

bool Closable(ObjectKind kind) { return kind != ObjectKind::DeviceInfoSet; }

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    RenewAtFork();
    return reinterpret_cast<HANDLE>(Table().Insert(std::move(object)));
}

HANDLE InsertKeptHandle(std::shared_ptr<KernelObject> object) {
    RenewAtFork();
    return reinterpret_cast<HANDLE>(Table().Insert(std::move(object), true));
}

void UnkeepHandle(HANDLE handle) { Table().Unkeep(Value(handle)); }

std::shared_ptr<KernelObject> FindHandle(HANDLE handle) { return Table().Find(Value(handle)); }

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle, ObjectKind kind) {
    return Table().Remove(Value(handle), [kind](const KernelObject& o) { return o.kind() == kind; });
}

std::size_t CountHandles(ObjectKind kind) {
    std::size_t n = 0;
    Table().ForEach([&](const KernelObject& o) { n += o.kind() == kind; });
    return n;
}

std::size_t CountAllHandles() { return Table().Live(); }

}  // namespace gpcard::standin

using namespace gpcard::standin;

extern "C" {

DWORD WINAPI GetLastError(void) { return t_last_error; }

void WINAPI SetLastError(DWORD error) { t_last_error = error; }

BOOL WINAPI CloseHandle(HANDLE object) {
#ifdef GPCARD_STANDIN_TEST_HOOKS
    if (const auto found = FindHandle(object); found && found->kind() == ObjectKind::Thread)
        test::ThreadCloseHoldPoint();
#endif
    // A device-info set is released with SetupDiDestroyDeviceInfoList only.
    bool kept = false;
    std::shared_ptr<KernelObject> removed = Table().Remove(
        Value(object), [](const KernelObject& o) { return Closable(o.kind()); }, &kept);
    if (kept) return TRUE;  // an event, which has nothing to do on its close
    if (!removed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    removed->OnClose();
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    GPCARD_FAULT_POINT(WaitForSingleObject, ERROR_INVALID_HANDLE, WAIT_FAILED);
    std::shared_ptr<KernelObject> found = FindHandle(object);
    if (!found || (found->kind() != ObjectKind::Event && found->kind() != ObjectKind::Thread)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return static_cast<Waitable&>(*found).Wait(milliseconds);
}

}  // extern "C"
