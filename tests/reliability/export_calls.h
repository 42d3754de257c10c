// Every exported function once, with fixed arguments, and what it gives when
// each failure point fails in turn.  The same table serves the fault-injection
// runs and the runs without a working driver.
#pragma once

#include <cstdint>
#include <vector>

#include "gpcard.h"
#include "gpcard_exports.h"

namespace gpcard::testing {

// What one failing step gives: the call's result, and how many driver
// requests had been made by then (the failing one included when it was
// issued, as with a failed wait).
struct StepFailure {
    int64_t result;
    size_t requests;
};

struct ExportCall {
    const char* name;
    int64_t (*call)();
    // The result when every request fails with an error the library does not
    // single out (no card, driver gone): -9 as each function reports it.
    int64_t noDevice;
    // One entry per LocalAlloc the call makes, in order.
    std::vector<StepFailure> allocFailures;
    // One entry per request event (CreateEventA), in order; a request whose
    // event cannot be made is not issued.
    std::vector<StepFailure> eventFailures;
};

namespace export_args {
inline char buffer[16];
inline unsigned char status[16];
inline unsigned short word1, word2, word3;
inline const unsigned char block[4] = {0, 1, 2, 3};
inline const unsigned char dbl[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
inline double d;
inline float f;
}  // namespace export_args

constexpr int64_t kPortFailed = 0xFFF7;   // -9 cut to 16 bits
constexpr int64_t kPortNoEvent = 0xFFFF;  // -1 cut to 16 bits

// The address string "3" names one device, never the own address (0 until
// gp_init), so addressed calls make their addressing request and then their own.
inline const std::vector<ExportCall>& ExportCalls() {
    using namespace export_args;
    using F = std::vector<StepFailure>;
    // Addressed: the address copy (-3), then the addressing event, then the call's own event.
    const F addressedAlloc{{-3, 0}};
    const F addressedEvents{{-1, 0}, {-1, 1}};
    const F oneEvent{{-1, 0}};
    static const std::vector<ExportCall> calls = {
        {"GetMyCardResource", [] { return int64_t{GetMyCardResource(7, 8, 9, &word1, &word2)}; }, -9, {}, oneEvent},
        {"InPort", [] { return int64_t{InPort(0x2E6)}; }, kPortFailed, {}, {{kPortNoEvent, 0}}},
        {"OutPort", [] { return int64_t{OutPort(0x2E6, 0x41)}; }, kPortFailed, {}, {{kPortNoEvent, 0}}},
        {"gp_cardinfo", [] { return int64_t{gp_cardinfo(&word1, &word2, &word3)}; }, -9, {}, oneEvent},
        {"gp_cli", [] { return int64_t{gp_cli()}; }, -9, {}, oneEvent},
        {"gp_clr", [] { return int64_t{gp_clr("3")}; }, -9, addressedAlloc, addressedEvents},
        {"gp_count", [] { return int64_t{gp_count()}; }, -9, {}, oneEvent},
        {"gp_delay", [] { return int64_t{gp_delay(7)}; }, -9, {}, oneEvent},
        {"gp_delm", [] { return int64_t{gp_delm(1, 2)}; }, -9, {}, oneEvent},
        // The probe's failure is -1 whatever it was; the initialisation's own is its status.
        {"gp_init", [] { return int64_t{gp_init(5, 0, 0)}; }, -1, {}, {{-1, 0}, {-1, 1}}},
        {"gp_lcl", [] { return int64_t{gp_lcl("3")}; }, -9, addressedAlloc, addressedEvents},
        // Without addresses: the resource read (-1 on failure), then a port
        // write whose result does not count.
        {"gp_lcl(\"\")", [] { return int64_t{gp_lcl("")}; }, -1, {}, {{-1, 0}, {0, 1}}},
        {"gp_llo", [] { return int64_t{gp_llo()}; }, -9, {}, oneEvent},
        {"gp_myadr", [] { return int64_t{gp_myadr()}; }, -9, {}, oneEvent},
        {"gp_rds1", [] { return int64_t{gp_rds1("3", status)}; }, -9, addressedAlloc, addressedEvents},
        {"gp_rds", [] { return int64_t{gp_rds("3", status)}; }, -9, addressedAlloc, addressedEvents},
        {"gp_red1", [] { return int64_t{gp_red1(buffer, sizeof buffer)}; }, -9, {}, oneEvent},
        {"gp_red2", [] { return int64_t{gp_red2("3", buffer, sizeof buffer)}; }, -9, {}, oneEvent},
        {"gp_red", [] { return int64_t{gp_red("3", buffer, sizeof buffer)}; }, -9, addressedAlloc, addressedEvents},
        {"gp_redrst", [] { return int64_t{gp_redrst()}; }, -9, {}, oneEvent},
        {"gp_ren", [] { return int64_t{gp_ren()}; }, -9, {}, oneEvent},
        {"gp_setdelay", [] { return int64_t{gp_setdelay(25)}; }, 0, {}, {{0, 0}}},
        // Disarming ignores the request's outcome; arming has its own tests.
        {"gp_srq(0)", [] { return int64_t{gp_srq(nullptr, 0)}; }, 0, {}, {{0, 0}}},
        {"gp_strtodbl",
         [] {
             gp_strtodbl(dbl, &d);
             return int64_t{0};
         },
         0,
         {},
         {}},
        {"gp_strtoflt",
         [] {
             gp_strtoflt(dbl, &f);
             return int64_t{0};
         },
         0,
         {},
         {}},
        {"gp_tfrend", [] { return int64_t{gp_tfrend()}; }, -9, {}, oneEvent},
        {"gp_tfrin", [] { return int64_t{gp_tfrin("3", sizeof buffer, buffer)}; }, -9, addressedAlloc, addressedEvents},
        {"gp_tfrinit", [] { return int64_t{gp_tfrinit("3")}; }, -9, addressedAlloc, addressedEvents},
        {"gp_tfrins", [] { return int64_t{gp_tfrins(sizeof buffer, buffer)}; }, -9, {}, oneEvent},
        {"gp_tfrout", [] { return int64_t{gp_tfrout("3", sizeof block, block)}; }, -9, addressedAlloc, addressedEvents},
        {"gp_tfrout_unt", [] { return int64_t{gp_tfrout_unt("3", sizeof block, block)}; }, -9, addressedAlloc,
         addressedEvents},
        {"gp_tmout", [] { return int64_t{gp_tmout(1)}; }, -9, {}, oneEvent},
        {"gp_trg", [] { return int64_t{gp_trg("3")}; }, -9, addressedAlloc, addressedEvents},
        {"gp_wait", [] { return int64_t{gp_wait(1)}; }, -9, {}, oneEvent},
        // The text block (-5) comes after the addressing request.
        {"gp_wrt", [] { return int64_t{gp_wrt("3", "ABC")}; }, -9, {{-3, 0}, {-5, 1}}, addressedEvents},
        {"gp_wsrq", [] { return int64_t{gp_wsrq(1)}; }, -9, {}, oneEvent},
        {"gp_wsrqb", [] { return int64_t{gp_wsrqb(1)}; }, -9, {}, oneEvent},
        {"gp_wtb", [] { return int64_t{gp_wtb("ABC")}; }, -9, {{-5, 0}}, oneEvent},
        {"wInPort", [] { return int64_t{wInPort(0x2E6)}; }, kPortFailed, {}, {{kPortNoEvent, 0}}},
        {"wOutPort", [] { return int64_t{wOutPort(0x2E6, 0x2A5)}; }, kPortFailed, {}, {{kPortNoEvent, 0}}},
        {"wgp_clr", [] { return int64_t{wgp_clr("3", 65535)}; }, -9, addressedAlloc, addressedEvents},
        // An empty list is sent and the clear follows all the same.
        {"wgp_clr(\"\")", [] { return int64_t{wgp_clr("", 65535)}; }, -9, addressedAlloc, addressedEvents},
        {"wgp_lcl", [] { return int64_t{wgp_lcl("3", 65535)}; }, -9, addressedAlloc, addressedEvents},
        {"wgp_rds1", [] { return int64_t{wgp_rds1("3", 65535, status)}; }, -9, addressedAlloc, addressedEvents},
        {"wgp_rds", [] { return int64_t{wgp_rds("3", 65535, status)}; }, -9, addressedAlloc, addressedEvents},
        {"wgp_red2", [] { return int64_t{wgp_red2(nullptr, 0, buffer, sizeof buffer)}; }, -9, {}, oneEvent},
        {"wgp_red", [] { return int64_t{wgp_red("3", 65535, buffer, sizeof buffer)}; }, -9, addressedAlloc,
         addressedEvents},
        {"wgp_tfrend", [] { return int64_t{wgp_tfrend()}; }, -9, {}, oneEvent},
        {"wgp_tfrin", [] { return int64_t{wgp_tfrin("3", 65535, buffer, sizeof buffer)}; }, -9, addressedAlloc,
         addressedEvents},
        {"wgp_tfrinit", [] { return int64_t{wgp_tfrinit("3", 65535)}; }, -9, addressedAlloc, addressedEvents},
        {"wgp_tfrins", [] { return int64_t{wgp_tfrins(buffer, sizeof buffer)}; }, -9, {}, oneEvent},
        {"wgp_tfrout", [] { return int64_t{wgp_tfrout("3", 65535, block, sizeof block)}; }, -9, addressedAlloc,
         addressedEvents},
        {"wgp_tfrout_unt", [] { return int64_t{wgp_tfrout_unt("3", 65535, block, sizeof block)}; }, -9, addressedAlloc,
         addressedEvents},
        {"wgp_trg", [] { return int64_t{wgp_trg("3", 4095)}; }, -9, addressedAlloc, addressedEvents},
        // Trigger all: no addressing step, the maximum length plays no part.
        {"wgp_trg(\"\")", [] { return int64_t{wgp_trg("", 0)}; }, -9, {}, oneEvent},
        {"wgp_wait", [] { return int64_t{wgp_wait(1)}; }, -9, {}, oneEvent},
        {"wgp_wrt", [] { return int64_t{wgp_wrt("3", 65535, "ABC", 3)}; }, -9, {{-3, 0}, {-5, 1}}, addressedEvents},
        {"wgp_wtb", [] { return int64_t{wgp_wtb("ABC", 3)}; }, -9, {{-5, 0}}, oneEvent},
#ifdef GPCARD_PROBE_EXPORT
        // The throwaway export of the probe build: no request, no allocation.
        {"gpcard_probe_export", [] { return int64_t{gpcard_probe_export(41)}; }, 42, {}, {}},
#endif
    };
    return calls;
}

}  // namespace gpcard::testing
