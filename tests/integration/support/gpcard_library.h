// libgpcard.so loaded with dlopen, so that its load step (which looks for
// the card once, reading GPCARD_DEVICE_DIR) runs after the test has started
// its daemon. The entries keep the exact types of gpcard.h's declarations.
#pragma once

#include <string>

#include "gpcard.h"
#include "shared_library.h"

#define GPCARD_INTEGRATION_EXPORTS(X)                                                                          \
    X(GetMyCardResource) X(gp_cardinfo) X(gp_init) X(gp_myadr) X(gp_count) X(wgp_wrt) X(gp_wrt) X(wgp_wtb)     \
    X(gp_wtb) X(wgp_tfrout) X(gp_tfrout) X(wgp_tfrout_unt) X(gp_tfrout_unt) X(wgp_red) X(gp_red) X(gp_red1)    \
    X(wgp_red2) X(gp_red2) X(gp_redrst) X(wgp_tfrin) X(gp_tfrin) X(wgp_tfrinit) X(gp_tfrinit) X(wgp_tfrins)   \
    X(gp_tfrins) X(wgp_tfrend) X(gp_tfrend) X(gp_cli) X(gp_ren) X(wgp_clr) X(gp_clr) X(wgp_lcl) X(gp_lcl)     \
    X(gp_llo) X(wgp_trg) X(gp_trg) X(wgp_rds) X(gp_rds) X(wgp_rds1) X(gp_rds1) X(gp_wsrq) X(gp_wsrqb)         \
    X(gp_tmout) X(wgp_wait) X(gp_wait) X(gp_delay) X(gp_setdelay) X(gp_delm) X(gp_strtodbl) X(gp_strtoflt)    \
    X(InPort) X(wInPort) X(OutPort) X(wOutPort) X(gp_srq) X(gpcard_create_message_window)                     \
    X(gpcard_destroy_message_window) X(GetMessageA) X(PeekMessageA)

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

#define GPCARD_INTEGRATION_ENTRY(name) decltype(&::name) name = nullptr;
    GPCARD_INTEGRATION_EXPORTS(GPCARD_INTEGRATION_ENTRY)
#undef GPCARD_INTEGRATION_ENTRY

   private:
    testing::SharedLibrary library_;
    std::string error_;
};

}  // namespace gpcard::integration
