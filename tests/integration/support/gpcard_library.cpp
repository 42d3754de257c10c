#include "gpcard_library.h"

#include <dlfcn.h>

namespace gpcard::integration {

GpcardLibrary::GpcardLibrary(const char* path) {
    handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = std::string("dlopen ") + path + ": " + (why ? why : "failed");
        return;
    }
#define GPCARD_INTEGRATION_LOOKUP(name, ...)                                   \
    name = reinterpret_cast<decltype(name)>(::dlsym(handle_, #name));          \
    if (name == nullptr) error_ += std::string(error_.empty() ? "" : ", ") + "no entry " #name;
    GPCARD_INTEGRATION_EXPORTS(GPCARD_INTEGRATION_LOOKUP)
#undef GPCARD_INTEGRATION_LOOKUP
}

GpcardLibrary::~GpcardLibrary() {
    if (handle_ != nullptr && !keep_loaded_) ::dlclose(handle_);
}

bool GpcardLibrary::Unloaded(const char* path) {
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return true;
    ::dlclose(handle);
    return false;
}

}  // namespace gpcard::integration
