// One pair per family: the exported call against the bare requests it makes
// (same codes, same payloads), on a driver that finishes every request at
// once and on one that leaves every request pending, each side on its own and
// both in alternating blocks (paired/...).  And the addressed calls
// with the plain forms' maximum length against a short one.
#include "gpcard.h"
#include "perf_support.h"

namespace gpcard::perf {
namespace {

// Shared by both sides at namespace scope because the table's lambdas must capture nothing to
// convert to plain function pointers.
char g_buffer[64];
uint8_t g_out[16];

struct Pair {
    const char* name;  // family.function
    int64_t (*library)();
    bool (*bare)();
    // Compared before any timing; a mismatch skips the benchmark instead of timing a failing call.
    int64_t expected;  // the library call's result with a driver that answers everything
};

// Each row becomes three benchmarks on each of two cards, so these 14 rows give 84. Both lambdas
// of a row must issue the same requests in the same order, or the ratio compares different work.
const Pair kPairs[] = {
    {"init.gp_myadr", [] { return int64_t{gp_myadr()}; },
     [] { return BareRequest(IOCTL_GP_GET_MY_ADDRESS, nullptr, 0, g_out, 4); }, 0},
    {"init.GetMyCardResource",
     [] {
         unsigned short base, second;
         return int64_t{GetMyCardResource(0, 0, 0, &base, &second)};
     },
     [] { return BareRequest(IOCTL_GP_GET_RESOURCE, nullptr, 0, g_out, 16); }, 0},
    {"send.gp_wrt", [] { return int64_t{gp_wrt("3", "ABC")}; },
     [] {
         // The && sends the second request only if the address list was accepted, and a failure of
         // either one makes the whole bare side report false.
         return BareRequest(IOCTL_GP_SET_ADDRESS_LIST, kListOf3, 16, nullptr, 0) &&
                BareRequest(IOCTL_GP_WRITE, kTextABC, 4, nullptr, 0);
     },
     0},
    {"send.gp_wtb", [] { return int64_t{gp_wtb("ABC")}; },
     [] { return BareRequest(IOCTL_GP_WRITE_BUS, kTextABC, 4, nullptr, 0); }, 0},
    {"send.gp_tfrout", [] { return int64_t{gp_tfrout("3", 16, g_buffer)}; },
     [] {
         return BareRequest(IOCTL_GP_SET_ADDRESS_LIST, kListOf3, 16, nullptr, 0) &&
                BareRequest(IOCTL_GP_TRANSFER_OUT, g_buffer, 16, nullptr, 0);
     },
     0},
    {"receive.gp_red", [] { return int64_t{gp_red("3", g_buffer, 64)}; },
     [] {
         return BareRequest(IOCTL_GP_SET_ADDRESS_LIST, kListOf3, 16, nullptr, 0) &&
                BareRequest(IOCTL_GP_READ, nullptr, 0, g_buffer, 64);
     },
     0},
    {"receive.gp_red1", [] { return int64_t{gp_red1(g_buffer, 64)}; },
     [] { return BareRequest(IOCTL_GP_READ_1, nullptr, 0, g_buffer, 64); }, 0},
    {"control.gp_cli", [] { return int64_t{gp_cli()}; },
     [] { return BareRequest(IOCTL_GP_CLEAR_INTERFACE, nullptr, 0, nullptr, 0); }, 0},
    {"control.gp_trg", [] { return int64_t{gp_trg("3")}; },
     [] {
         return BareRequest(IOCTL_GP_SET_ADDRESS_LIST, kListOf3, 16, nullptr, 0) &&
                BareRequest(IOCTL_GP_TRIGGER, nullptr, 0, nullptr, 0);
     },
     0},
    {"poll.gp_rds",
     [] {
         unsigned char status[1];
         return int64_t{gp_rds("3", status)};
     },
     [] {
         return BareRequest(IOCTL_GP_SET_ADDRESS_LIST, kPollListOf3, 16, nullptr, 0) &&
                BareRequest(IOCTL_GP_SERIAL_POLL, nullptr, 0, g_out, 16);
     },
     0},
    {"timing.gp_tmout", [] { return int64_t{gp_tmout(1)}; },
     [] {
         // The timeout as four bytes, low byte first: 0x03E8 is 1000, matching the argument 1 on
         // the library side.
         static const uint8_t ms[4] = {0xE8, 0x03, 0, 0};
         return BareRequest(IOCTL_GP_SET_TIMEOUT, ms, 4, nullptr, 0);
     },
     0},
    {"registers.InPort", [] { return int64_t{InPort(0x2E6)}; },
     [] {
         // Port 0x2E6 with its low byte first.
         static const uint8_t port[2] = {0xE6, 0x02};
         return BareRequest(IOCTL_GP_IN_BYTE, port, 2, g_out, 1);
     },
     0},
    {"registers.OutPort", [] { return int64_t{OutPort(0x2E6, 0x41)}; },
     [] {
         // The port in the first two bytes, low byte first, then the value 0x41 and a zero byte.
         // The drivers write nothing into the output, so the 0x41 expected below is not read back
         // from them.
         static const uint8_t write[4] = {0xE6, 0x02, 0x41, 0};
         return BareRequest(IOCTL_GP_OUT_BYTE, write, 4, g_out, 4);
     },
     0x41},
    {"srq.gp_srq_off", [] { return int64_t{gp_srq(nullptr, 0)}; },
     [] { return BareRequest(IOCTL_GP_SRQ_NOTIFY_OFF, nullptr, 0, nullptr, 0); }, 0},
};

struct MaxLengthCall {
    const char* name;
    int64_t (*call)(int32_t maxLength);
};

const MaxLengthCall kMaxLengthCalls[] = {
    {"wgp_wrt", [](int32_t m) { return int64_t{wgp_wrt("3", m, "ABC", 3)}; }},
    {"wgp_red", [](int32_t m) { return int64_t{wgp_red("3", m, g_buffer, 64)}; }},
    {"wgp_clr", [](int32_t m) { return int64_t{wgp_clr("3", m)}; }},
    {"wgp_tfrout", [](int32_t m) { return int64_t{wgp_tfrout("3", m, g_buffer, 16)}; }},
};

}  // namespace

// Must run before RunSpecifiedBenchmarks, since it only registers; the lambdas run later.
void RegisterRequestBenchmarks() {
    for (Card card : {Card::Immediate, Card::Pending}) {
        for (const Pair& pair : kPairs) {
            // For example "pending/send.gp_wrt", to which the sides add "/library" and "/bare".
            const std::string name = CardName(card) + "/" + pair.name;
            // Captures are by value because name is gone by the time the benchmark runs. Real time
            // is used since on the pending card another thread finishes the request, and the
            // caller's CPU time would miss that wait.
            benchmark::RegisterBenchmark((name + "/library").c_str(), [card, pair, name](benchmark::State& state) {
                TimeLibrary(state, card, pair.library, pair.expected, {name + "/library"});
            })->UseRealTime();
            benchmark::RegisterBenchmark((name + "/bare").c_str(), [card, pair, name](benchmark::State& state) {
                TimeBare(state, card, pair.bare, {name + "/bare"});
            })->UseRealTime();
            // One iteration here is a block of 32 calls on each side, so the time shown covers 64
            // calls; the per-call figures are in the counters. No label is passed, so the pair is
            // not counted under callgrind.
            benchmark::RegisterBenchmark(("paired/" + name).c_str(), [card, pair](benchmark::State& state) {
                TimePaired(state, card, pair.library, pair.bare, pair.expected);
            })->UseRealTime();
        }
    }
    // The private copy of the address string is sized by the maximum length:
    // a plain form's 65535 must cost what a short one costs.
    for (const MaxLengthCall& c : kMaxLengthCalls) {
        // Length 4 still has room for the address "3" and its terminator. The names end in the
        // length, as in "maxlen/wgp_wrt/65535" and "maxlen/wgp_wrt/4".
        for (int32_t maxLength : {65535, 4}) {
            const std::string name = std::string("maxlen/") + c.name + "/" + std::to_string(maxLength);
            benchmark::RegisterBenchmark(name.c_str(), [c, maxLength, name](benchmark::State& state) {
                // Capturing by reference is enough for the inner lambda, as TimeLibrary finishes
                // with it before returning. The local_alloc_bytes counter would show a copy that
                // grows with maxLength.
                TimeLibrary(state, Card::Immediate, [&] { return c.call(maxLength); }, 0, {name});
            })->UseRealTime();
        }
    }
}

}  // namespace gpcard::perf
