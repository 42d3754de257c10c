#include "gpcard_library.h"

#include <dlfcn.h>

namespace gpcard::integration {

GpcardLibrary::GpcardLibrary() {
    handle_ = ::dlopen(GPCARD_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = std::string("dlopen " GPCARD_SHARED_LIBRARY ": ") + (why ? why : "failed");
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

bool GpcardLibrary::Unloaded() {
    void* handle = ::dlopen(GPCARD_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return true;
    ::dlclose(handle);
    return false;
}

}  // namespace gpcard::integration
