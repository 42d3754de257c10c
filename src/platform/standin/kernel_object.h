// The objects behind a HANDLE.  Every handle names one object of one kind;
// lookups check the kind, so a handle of the wrong kind is an invalid handle.
#pragma once

#include <cstddef>

#include "windows.h"

namespace gpcard::standin {

enum class ObjectKind { Event, Thread, File, DeviceInfoSet };
constexpr std::size_t kObjectKinds = 4;

class KernelObject {
   public:
    explicit KernelObject(ObjectKind kind) : kind_(kind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectKind kind() const { return kind_; }
    // Called once, when the handle that names the object is closed.
    virtual void OnClose() {}

   private:
    ObjectKind kind_;
};

// Objects that WaitForSingleObject accepts: events and threads.
class Waitable : public KernelObject {
   public:
    using KernelObject::KernelObject;
    // WAIT_OBJECT_0 or WAIT_TIMEOUT.
    virtual DWORD Wait(DWORD milliseconds) = 0;
};

}  // namespace gpcard::standin
