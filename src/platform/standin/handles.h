// The process-wide handle table: a HANDLE is an index + 1 into it.
#pragma once

#include <memory>

#include "kernel_object.h"
#include "windows.h"

namespace gpcard::standin {

// NULL when the table is full (the caller sets the last error).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The same for an object that its slot keeps when the handle is closed, for
// the inserting thread to hand out again (ReopenKeptHandle) until it lets
// it go (UnkeepHandle).  A closed kept handle is as invalid as any other.
HANDLE InsertKeptHandle(std::shared_ptr<KernelObject> object);
// The closed kept handle again, if `renew` accepts its object (referred to
// by no one else then): Yes; Freed if it was let go instead; InUse while open.
enum class Reopened { Yes, Freed, InUse };
Reopened ReopenKeptHandle(HANDLE handle, bool (*renew)(KernelObject&, const void*), const void* context);
void UnkeepHandle(HANDLE handle);
std::shared_ptr<KernelObject> FindHandle(HANDLE handle);
// Removes the handle if it names an object of that kind.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle, ObjectKind kind);
std::size_t CountHandles(ObjectKind kind);
std::size_t CountAllHandles();

template <class T>
std::shared_ptr<T> FindHandleOf(HANDLE handle) {
    std::shared_ptr<KernelObject> object = FindHandle(handle);
    if (!object || object->kind() != T::kKind) return nullptr;
    return std::static_pointer_cast<T>(std::move(object));
}

}  // namespace gpcard::standin
