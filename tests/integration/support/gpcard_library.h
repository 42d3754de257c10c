// libgpcard.so loaded with dlopen, so that its load step (which looks for
// the card once, reading GPCARD_DEVICE_DIR) runs after the test has started
// its daemon. The entries keep the exact types of gpcard.h's declarations.
#pragma once

#include <string>

#include "gpcard.h"
#include "gpcard_exports.h"
#include "shared_library.h"

// Every entry of libgpcard.so, as X(name, ...): the bus functions then the
// message-window calls.
#define GPCARD_INTEGRATION_EXPORTS(X) GPCARD_EXPORTS(X) GPCARD_STANDIN_EXPORTS(X)

namespace gpcard::integration {

class GpcardLibrary {
   public:
    // Loads the library (its load step runs now) and looks up every entry;
    // another build of it when a path is given.
    explicit GpcardLibrary(const char* path = GPCARD_SHARED_LIBRARY);
    // Unloads it, unless KeepLoaded was called.
    ~GpcardLibrary();
    GpcardLibrary(const GpcardLibrary&) = delete;
    GpcardLibrary& operator=(const GpcardLibrary&) = delete;

    // Loaded, with every entry found; else error() says what failed.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Leaves the library in the process until it exits, as for a program
    // linked against it (its unload step then runs at exit).
    void KeepLoaded() { library_.KeepLoaded(); }

    // No copy of libgpcard.so (or of the build at path) is left in the process.
    static bool Unloaded(const char* path = GPCARD_SHARED_LIBRARY) { return testing::SharedLibrary::Unloaded(path); }

#define GPCARD_INTEGRATION_ENTRY(name, ...) decltype(&::name) name = nullptr;
    GPCARD_INTEGRATION_EXPORTS(GPCARD_INTEGRATION_ENTRY)
#undef GPCARD_INTEGRATION_ENTRY

   private:
    testing::SharedLibrary library_;
    std::string error_;
};

}  // namespace gpcard::integration
