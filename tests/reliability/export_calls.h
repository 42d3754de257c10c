// Every exported function once, with fixed arguments, and what it gives when
// each failure point fails in turn.  The same table serves the fault-injection
// runs and the runs without a working driver.  The calls go through the
// exports' forms (export_forms.h), which the exports fuzzer calls too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export_forms.h"
#include "gpcard.h"

namespace gpcard::testing {

// What one failing step gives: the call's result, and how many driver
// requests had been made by then (the failing one included when it was
// issued, as with a failed wait).
struct StepFailure {
    int64_t result;
    size_t requests;
};

struct ExportCall {
    // The export, then the case in parentheses where an export has several.
    const char* name;
    CallArgs args;
    // The result when every request fails with an error the library does not
    // single out (no card, driver gone): -9 as each function reports it.
    int64_t noDevice;
    // One entry per LocalAlloc the call makes, in order.
    std::vector<StepFailure> allocFailures;
    // One entry per request event (CreateEventA), in order; a request whose
    // event cannot be made is not issued.
    std::vector<StepFailure> eventFailures;

    std::string ExportName() const {
        const std::string label = name;
        return label.substr(0, label.find('('));
    }
    int64_t call() const { return Call(ExportName().c_str(), args); }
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
    const CallArgs none{};
    const CallArgs three{.addresses = "3"};
    const CallArgs threeW{.addresses = "3", .maxLength = 65535};
    const CallArgs read{.buffer = buffer, .size = sizeof buffer};
    const CallArgs readThree{.addresses = "3", .buffer = buffer, .size = sizeof buffer};
    const CallArgs readThreeW{.addresses = "3", .maxLength = 65535, .buffer = buffer, .size = sizeof buffer};
    const CallArgs sendThree{.addresses = "3", .size = sizeof block, .data = block};
    const CallArgs sendThreeW{.addresses = "3", .maxLength = 65535, .size = sizeof block, .data = block};
    const CallArgs pollThree{.addresses = "3", .status = status};
    const CallArgs pollThreeW{.addresses = "3", .maxLength = 65535, .status = status};
    const CallArgs port{.i1 = 0x2E6};
    const CallArgs one{.i1 = 1};
    static const std::vector<ExportCall> calls = {
        {"GetMyCardResource", {.i1 = 7, .i2 = 8, .i3 = 9, .words = {&word1, &word2}}, -9, {}, oneEvent},
        {"InPort", port, kPortFailed, {}, {{kPortNoEvent, 0}}},
        {"OutPort", {.i1 = 0x2E6, .i2 = 0x41}, kPortFailed, {}, {{kPortNoEvent, 0}}},
        {"gp_cardinfo", {.words = {&word1, &word2, &word3}}, -9, {}, oneEvent},
        {"gp_cli", none, -9, {}, oneEvent},
        {"gp_clr", three, -9, addressedAlloc, addressedEvents},
        {"gp_count", none, -9, {}, oneEvent},
        {"gp_delay", {.i1 = 7}, -9, {}, oneEvent},
        {"gp_delm", {.i1 = 1, .i2 = 2}, -9, {}, oneEvent},
        // The probe's failure is -1 whatever it was; the initialisation's own is its status.
        {"gp_init", {.i1 = 5}, -1, {}, {{-1, 0}, {-1, 1}}},
        {"gp_lcl", three, -9, addressedAlloc, addressedEvents},
        // Without addresses: the resource read (-1 on failure), then a port
        // write whose result does not count.
        {"gp_lcl(\"\")", {.addresses = ""}, -1, {}, {{-1, 0}, {0, 1}}},
        {"gp_llo", none, -9, {}, oneEvent},
        {"gp_myadr", none, -9, {}, oneEvent},
        {"gp_rds1", pollThree, -9, addressedAlloc, addressedEvents},
        {"gp_rds", pollThree, -9, addressedAlloc, addressedEvents},
        {"gp_red1", read, -9, {}, oneEvent},
        {"gp_red2", readThree, -9, {}, oneEvent},
        {"gp_red", readThree, -9, addressedAlloc, addressedEvents},
        {"gp_redrst", none, -9, {}, oneEvent},
        {"gp_ren", none, -9, {}, oneEvent},
        {"gp_setdelay", {.i1 = 25}, 0, {}, {{0, 0}}},
        // Disarming ignores the request's outcome; arming has its own tests.
        {"gp_srq(0)", none, 0, {}, {{0, 0}}},
        {"gp_strtodbl", {.source = dbl, .d = &d}, 0, {}, {}},
        {"gp_strtoflt", {.source = dbl, .f = &f}, 0, {}, {}},
        {"gp_tfrend", none, -9, {}, oneEvent},
        {"gp_tfrin", readThree, -9, addressedAlloc, addressedEvents},
        {"gp_tfrinit", three, -9, addressedAlloc, addressedEvents},
        {"gp_tfrins", read, -9, {}, oneEvent},
        {"gp_tfrout", sendThree, -9, addressedAlloc, addressedEvents},
        {"gp_tfrout_unt", sendThree, -9, addressedAlloc, addressedEvents},
        {"gp_tmout", one, -9, {}, oneEvent},
        {"gp_trg", three, -9, addressedAlloc, addressedEvents},
        {"gp_wait", one, -9, {}, oneEvent},
        // The text block (-5) comes after the addressing request.
        {"gp_wrt", {.addresses = "3", .text = "ABC"}, -9, {{-3, 0}, {-5, 1}}, addressedEvents},
        {"gp_wsrq", one, -9, {}, oneEvent},
        {"gp_wsrqb", one, -9, {}, oneEvent},
        {"gp_wtb", {.text = "ABC"}, -9, {{-5, 0}}, oneEvent},
        {"wInPort", port, kPortFailed, {}, {{kPortNoEvent, 0}}},
        {"wOutPort", {.i1 = 0x2E6, .i2 = 0x2A5}, kPortFailed, {}, {{kPortNoEvent, 0}}},
        {"wgp_clr", threeW, -9, addressedAlloc, addressedEvents},
        // An empty list is sent and the clear follows all the same.
        {"wgp_clr(\"\")", {.addresses = "", .maxLength = 65535}, -9, addressedAlloc, addressedEvents},
        {"wgp_lcl", threeW, -9, addressedAlloc, addressedEvents},
        {"wgp_rds1", pollThreeW, -9, addressedAlloc, addressedEvents},
        {"wgp_rds", pollThreeW, -9, addressedAlloc, addressedEvents},
        // The address string and its maximum length are never read.
        {"wgp_red2", read, -9, {}, oneEvent},
        {"wgp_red", readThreeW, -9, addressedAlloc, addressedEvents},
        {"wgp_tfrend", none, -9, {}, oneEvent},
        {"wgp_tfrin", readThreeW, -9, addressedAlloc, addressedEvents},
        {"wgp_tfrinit", threeW, -9, addressedAlloc, addressedEvents},
        {"wgp_tfrins", read, -9, {}, oneEvent},
        {"wgp_tfrout", sendThreeW, -9, addressedAlloc, addressedEvents},
        {"wgp_tfrout_unt", sendThreeW, -9, addressedAlloc, addressedEvents},
        {"wgp_trg", {.addresses = "3", .maxLength = 4095}, -9, addressedAlloc, addressedEvents},
        // Trigger all: no addressing step, the maximum length plays no part.
        {"wgp_trg(\"\")", {.addresses = ""}, -9, {}, oneEvent},
        {"wgp_wait", one, -9, {}, oneEvent},
        {"wgp_wrt",
         {.addresses = "3", .maxLength = 65535, .text = "ABC", .length = 3},
         -9,
         {{-3, 0}, {-5, 1}},
         addressedEvents},
        {"wgp_wtb", {.text = "ABC", .length = 3}, -9, {{-5, 0}}, oneEvent},
#ifdef GPCARD_PROBE_EXPORT
        // The throwaway export of the probe build: no request, no allocation.
        {"gpcard_probe_export", {.i1 = 41}, 42, {}, {}},
#endif
    };
    return calls;
}

}  // namespace gpcard::testing
