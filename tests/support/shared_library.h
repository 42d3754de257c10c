// The tests' one way to load a build of libgpcard.so as an application does
// (dlopen: its load step runs then), find its entries and see it gone again.
#pragma once

#include <dlfcn.h>

#include <string>

namespace gpcard::testing {

class SharedLibrary {
   public:
    explicit SharedLibrary(const char* path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            const char* why = ::dlerror();
            error_ = std::string("dlopen ") + path + ": " + (why != nullptr ? why : "failed");
        }
    }
    // Unloads it (its unload step runs), unless KeepLoaded was called.
    ~SharedLibrary() {
        if (handle_ != nullptr && !keep_loaded_) ::dlclose(handle_);
    }
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Why the load failed; empty when it did not.
    const std::string& error() const { return error_; }
    // Left in the process until it exits, as for a program linked against it.
    void KeepLoaded() { keep_loaded_ = true; }

    // Null when the library has no such entry (or is not loaded).
    template <class Function>
    Function Entry(const char* name) const {
        return handle_ != nullptr ? reinterpret_cast<Function>(::dlsym(handle_, name)) : nullptr;
    }

    // No copy of the library at path is left in the process.
    static bool Unloaded(const char* path) {
        void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return true;
        ::dlclose(handle);
        return false;
    }

   private:
    void* handle_;
    bool keep_loaded_ = false;
    std::string error_;
};

}  // namespace gpcard::testing
