// Objects on the C heap, without operator new: the simulation DLL links no
// C++ runtime (runtime.c gives it malloc and free), and a failed
// allocation must come back as null, never as an exception or a crash.
#pragma once

#include <cstdlib>
#include <new>
#include <utility>

namespace gpcard::simulation {

template <typename T, typename... Args>
T* New(Args&&... args) {
    void* memory = std::malloc(sizeof(T));
    return memory != nullptr ? ::new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void Delete(T* object) {
    if (object == nullptr) return;
    object->~T();
    std::free(object);
}

}  // namespace gpcard::simulation
