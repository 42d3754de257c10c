// The process-wide handle table: a HANDLE is an index + 1 into it.
#pragma once

#include <memory>

#include "kernel_object.h"
#include "object_table.h"
#include "windows.h"

namespace gpcard::standin {

// The table behind the functions below; reached directly only where a
// lookup sits on the per-request path and is inlined there.
extern ObjectTable<KernelObject> g_handles;
inline uintptr_t HandleValue(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

// NULL when the table is full (the caller sets the last error).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The same for an object that its slot keeps when the handle is closed, for
// the inserting thread to hand out again (ReopenKeptHandle) until it lets
// it go (UnkeepHandle).  A closed kept handle is as invalid as any other.
HANDLE InsertKeptHandle(std::shared_ptr<KernelObject> object);
// The closed kept handle again, if `renew` accepts its object (referred to
// by no one else then): Yes; Freed if it was let go instead; InUse while open.
using Reopened = ObjectTable<KernelObject>::Reopened;
template <class Renew>
Reopened ReopenKeptHandle(HANDLE handle, Renew renew) {
    return g_handles.Reopen(HandleValue(handle), renew);
}
void UnkeepHandle(HANDLE handle);
std::shared_ptr<KernelObject> FindHandle(HANDLE handle);
// Removes the handle if it names an object of that kind.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle, ObjectKind kind);
std::size_t CountHandles(ObjectKind kind);
std::size_t CountAllHandles();

// The kind is checked before a reference is taken.
template <class T>
std::shared_ptr<T> FindHandleOf(HANDLE handle) {
    return std::static_pointer_cast<T>(
        g_handles.Find(HandleValue(handle), [](const KernelObject& o) { return o.kind() == T::kKind; }));
}

}  // namespace gpcard::standin
