// How each exported function is called: one form per export of the export
// list, taking its arguments from one record.  The reliability tests call
// them with fixed arguments (tests/reliability/export_calls.h), the exports
// fuzzer with arguments drawn from its input.  The table is made from the
// list (gpcard_exports.h), so an export without a form here does not compile.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "gpcard.h"
#include "gpcard_exports.h"

namespace gpcard::testing {

// The arguments of a call; each form reads the ones its function takes.
struct CallArgs {
    const char* addresses = nullptr;
    int32_t maxLength = 0;
    const char* text = nullptr;
    int32_t length = 0;  // the w-form's data length
    void* buffer = nullptr;
    uint32_t size = 0;           // of buffer, or of data
    const void* data = nullptr;  // what a transfer sends
    // Seconds, values, ports, own address, reserved words, gp_srq's mode.
    int32_t i1 = 0, i2 = 0, i3 = 0;
    unsigned char* status = nullptr;
    unsigned short* words[3] = {};
    const void* source = nullptr;  // of gp_strtodbl and gp_strtoflt
    double* d = nullptr;
    float* f = nullptr;
    HWND window = nullptr;
};

struct ExportForm {
    const char* name;
    int64_t (*call)(const CallArgs&);
};

namespace forms {

using A = const CallArgs&;
inline char* Chars(A a) { return static_cast<char*>(a.buffer); }
inline unsigned short Word(int32_t v) { return static_cast<unsigned short>(v); }

// clang-format off
inline int64_t GetMyCardResource(A a) { return ::GetMyCardResource(a.i1, a.i2, a.i3, a.words[0], a.words[1]); }
inline int64_t InPort(A a) { return ::InPort(a.i1); }
inline int64_t OutPort(A a) { return ::OutPort(a.i1, Word(a.i2)); }
inline int64_t gp_cardinfo(A a) { return ::gp_cardinfo(a.words[0], a.words[1], a.words[2]); }
inline int64_t gp_cli(A) { return ::gp_cli(); }
inline int64_t gp_clr(A a) { return ::gp_clr(a.addresses); }
inline int64_t gp_count(A) { return ::gp_count(); }
inline int64_t gp_delay(A a) { return ::gp_delay(a.i1); }
inline int64_t gp_delm(A a) { return ::gp_delm(a.i1, a.i2); }
inline int64_t gp_init(A a) { return ::gp_init(a.i1, a.i2, a.i3); }
inline int64_t gp_lcl(A a) { return ::gp_lcl(a.addresses); }
inline int64_t gp_llo(A) { return ::gp_llo(); }
inline int64_t gp_myadr(A) { return ::gp_myadr(); }
inline int64_t gp_rds1(A a) { return ::gp_rds1(a.addresses, a.status); }
inline int64_t gp_rds(A a) { return ::gp_rds(a.addresses, a.status); }
inline int64_t gp_red1(A a) { return ::gp_red1(Chars(a), a.size); }
inline int64_t gp_red2(A a) { return ::gp_red2(a.addresses, Chars(a), a.size); }
inline int64_t gp_red(A a) { return ::gp_red(a.addresses, Chars(a), a.size); }
inline int64_t gp_redrst(A) { return ::gp_redrst(); }
inline int64_t gp_ren(A) { return ::gp_ren(); }
inline int64_t gp_setdelay(A a) { return ::gp_setdelay(a.i1); }
inline int64_t gp_srq(A a) { return ::gp_srq(a.window, a.i1); }
inline int64_t gp_strtodbl(A a) { ::gp_strtodbl(a.source, a.d); return 0; }
inline int64_t gp_strtoflt(A a) { ::gp_strtoflt(a.source, a.f); return 0; }
inline int64_t gp_tfrend(A) { return ::gp_tfrend(); }
inline int64_t gp_tfrin(A a) { return ::gp_tfrin(a.addresses, a.size, a.buffer); }
inline int64_t gp_tfrinit(A a) { return ::gp_tfrinit(a.addresses); }
inline int64_t gp_tfrins(A a) { return ::gp_tfrins(a.size, a.buffer); }
inline int64_t gp_tfrout(A a) { return ::gp_tfrout(a.addresses, a.size, a.data); }
inline int64_t gp_tfrout_unt(A a) { return ::gp_tfrout_unt(a.addresses, a.size, a.data); }
inline int64_t gp_tmout(A a) { return ::gp_tmout(a.i1); }
inline int64_t gp_trg(A a) { return ::gp_trg(a.addresses); }
inline int64_t gp_wait(A a) { return ::gp_wait(a.i1); }
inline int64_t gp_wrt(A a) { return ::gp_wrt(a.addresses, a.text); }
inline int64_t gp_wsrq(A a) { return ::gp_wsrq(a.i1); }
inline int64_t gp_wsrqb(A a) { return ::gp_wsrqb(a.i1); }
inline int64_t gp_wtb(A a) { return ::gp_wtb(a.text); }
inline int64_t wInPort(A a) { return ::wInPort(a.i1); }
inline int64_t wOutPort(A a) { return ::wOutPort(a.i1, Word(a.i2)); }
inline int64_t wgp_clr(A a) { return ::wgp_clr(a.addresses, a.maxLength); }
inline int64_t wgp_lcl(A a) { return ::wgp_lcl(a.addresses, a.maxLength); }
inline int64_t wgp_rds1(A a) { return ::wgp_rds1(a.addresses, a.maxLength, a.status); }
inline int64_t wgp_rds(A a) { return ::wgp_rds(a.addresses, a.maxLength, a.status); }
inline int64_t wgp_red2(A a) { return ::wgp_red2(a.addresses, a.maxLength, Chars(a), a.size); }
inline int64_t wgp_red(A a) { return ::wgp_red(a.addresses, a.maxLength, Chars(a), a.size); }
inline int64_t wgp_tfrend(A) { return ::wgp_tfrend(); }
inline int64_t wgp_tfrin(A a) { return ::wgp_tfrin(a.addresses, a.maxLength, a.buffer, a.size); }
inline int64_t wgp_tfrinit(A a) { return ::wgp_tfrinit(a.addresses, a.maxLength); }
inline int64_t wgp_tfrins(A a) { return ::wgp_tfrins(a.buffer, a.size); }
inline int64_t wgp_tfrout(A a) { return ::wgp_tfrout(a.addresses, a.maxLength, a.data, a.size); }
inline int64_t wgp_tfrout_unt(A a) { return ::wgp_tfrout_unt(a.addresses, a.maxLength, a.data, a.size); }
inline int64_t wgp_trg(A a) { return ::wgp_trg(a.addresses, a.maxLength); }
inline int64_t wgp_wait(A a) { return ::wgp_wait(a.i1); }
inline int64_t wgp_wrt(A a) { return ::wgp_wrt(a.addresses, a.maxLength, a.text, a.length); }
inline int64_t wgp_wtb(A a) { return ::wgp_wtb(a.text, a.length); }
#ifdef GPCARD_PROBE_EXPORT
inline int64_t gpcard_probe_export(A a) { return ::gpcard_probe_export(a.i1); }
#endif
// clang-format on

}  // namespace forms

// One form per DLL export, in ordinal order.
#define GPCARD_EXPORT_FORM(name, ordinal, bytes) {#name, &forms::name},
inline constexpr ExportForm kExportForms[] = {GPCARD_EXPORTS(GPCARD_EXPORT_FORM)};
#undef GPCARD_EXPORT_FORM
static_assert(std::size(kExportForms) == GPCARD_EXPORT_COUNT);

// The form of the export with this name; a name that is not exported is the
// test's own mistake, and ends it at once.
inline const ExportForm& Form(const char* name) {
    for (const ExportForm& form : kExportForms)
        if (std::strcmp(form.name, name) == 0) return form;
    std::abort();
}

inline int64_t Call(const char* name, const CallArgs& args) { return Form(name).call(args); }

}  // namespace gpcard::testing
