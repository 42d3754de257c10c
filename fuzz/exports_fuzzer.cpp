// Every exported function, with arguments decoded from the input, against the
// fake driver scripted from the same input: outcomes at once and pending,
// failures, short and over-long output counts, and failing services.  Caller
// strings and buffers sit in exact-size heap blocks.  Each call's result must
// be one its function can give, and every request the driver saw must be well
// formed and, where addressed, come right after its address list.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "address_model.h"
#include "export_forms.h"
#include "fuzz_card.h"
#include "gpcard.h"
#include "gpcard_exports.h"
#include "protocol.h"
#include "request_shapes.h"

using namespace gpcard;
using namespace gpcard::fuzz;
using testing::Bytes;
using testing::Call;
using testing::Outcome;

namespace {

HWND g_window = nullptr;

// A block of exactly `size` bytes (none for 0) that the caller owns, starting
// with `count` bytes copied from `from`.
struct Block {
    explicit Block(size_t size, const uint8_t* from = nullptr, size_t count = 0)
        : bytes(static_cast<uint8_t*>(std::malloc(size)), &std::free), length(size) {
        if (count != 0) std::memcpy(bytes.get(), from, count);
    }
    char* chars() const { return reinterpret_cast<char*>(bytes.get()); }
    std::unique_ptr<uint8_t, decltype(&std::free)> bytes;
    size_t length;
};

// A caller's string: NUL-terminated, or not and then with a length (the
// maximum length or the data length) that never reaches past its end.  Its
// first byte is always readable: go to local and trigger look at it first.
struct CallerString {
    Block block;
    size_t available;  // readable bytes before the block ends
    bool terminated;
};

CallerString ConsumeString(FuzzedDataProvider& in, bool mustTerminate) {
    const std::vector<uint8_t> text = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 48));
    const bool terminated = mustTerminate || in.ConsumeBool() || text.empty();
    Block block(text.size() + (terminated ? 1 : 0), text.data(), text.size());
    if (terminated) block.bytes.get()[text.size()] = 0;
    return {std::move(block), text.size(), terminated};
}

int32_t ConsumeLength(FuzzedDataProvider& in, const CallerString& s) {
    int32_t length;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            length = in.ConsumeIntegralInRange<int32_t>(-2, 64);
            break;
        case 1:
            length = in.ConsumeIntegral<int32_t>();
            break;
        case 2:
            length = static_cast<int32_t>(kMemoryBudget) - in.ConsumeIntegralInRange<int32_t>(-2, 2);
            break;
        default:
            length = kPlainMaxLength;
            break;
    }
    if (!s.terminated && length > static_cast<int64_t>(s.available)) length = static_cast<int32_t>(s.available);
    return length;
}

// Room for the serial-poll status bytes: exactly one byte per address sent.
Block StatusRoom(const CallerString& s, int32_t maxLength) {
    const size_t cut = ModelCut(s.block.bytes.get(), s.available, maxLength);
    const ModelList model = ModelParse(s.block.bytes.get(), cut, OwnAddress());
    return Block(model.verdict == ModelList::Verdict::Ok ? model.values.size() : 0);
}

bool OneOf(int64_t v, std::initializer_list<int64_t> allowed) {
    for (int64_t a : allowed)
        if (v == a) return true;
    return false;
}

// The results a request can end with (a failed wait and a missing event
// included), and the extra ones of the addressing step.
bool RequestStatus(int64_t v) {
    return OneOf(
        v, {GPCARD_OK, GPCARD_IO_DEVICE, GPCARD_NOT_READY, GPCARD_BUFFER_FULL, GPCARD_SYSTEM_ERROR, GPCARD_FAILED});
}
// A staged piece may also come short; the service-request waits give -1 for 53.
bool PieceStatus(int64_t v) { return RequestStatus(v) || v == GPCARD_SHORT_PIECE; }
bool WaitStatus(int64_t v) { return RequestStatus(v) && v != GPCARD_IO_DEVICE; }
bool AddressedStatus(int64_t v) { return RequestStatus(v) || OneOf(v, {GPCARD_NO_ADDRESS_LEN, GPCARD_NO_ADDRESS_MEM}); }
bool PortWord(int64_t v) { return v >= 0 && v <= 0xFFFF; }
// A port call's failure: its status cut to 16 bits.
constexpr int64_t kPortSystemError = static_cast<uint16_t>(GPCARD_SYSTEM_ERROR);
constexpr int64_t kPortFailed = static_cast<uint16_t>(GPCARD_FAILED);
bool PortFailure(int64_t v) {
    return OneOf(v, {GPCARD_OK, GPCARD_IO_DEVICE, GPCARD_NOT_READY, GPCARD_BUFFER_FULL, kPortSystemError, kPortFailed});
}

void ScriptStep(FuzzedDataProvider& in, testing::FakeDriver& driver) {
    DWORD code = kRequestShapes[in.ConsumeIntegralInRange<size_t>(0, std::size(kRequestShapes) - 1)].code;
    if (code == IOCTL_GP_SRQ_NOTIFY_WAIT) code = IOCTL_GP_SRQ_NOTIFY_ON;  // the harness answers the notify wait
    const DWORD error = kDriverErrors[in.ConsumeIntegralInRange<size_t>(0, std::size(kDriverErrors) - 1)];
    Bytes output = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 24));
    Outcome outcome;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            outcome = Outcome::Ok(std::move(output));
            break;
        case 1:
            outcome = Outcome::Fail(error);
            break;
        case 2:
            outcome = Outcome::PendOk(std::move(output));
            break;
        default:
            outcome = Outcome::PendFail(error);
            break;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 1:  // short
            outcome.count = in.ConsumeIntegralInRange<uint32_t>(0, 4);
            break;
        case 2:  // any, over-long included
            outcome.count = in.ConsumeIntegral<uint32_t>();
            break;
        default:
            break;
    }
    if (in.ConsumeBool())
        driver.ScriptOnce(code, std::move(outcome));
    else
        driver.Script(code, std::move(outcome));
}

void FaultStep(FuzzedDataProvider& in) {
    const standin::test::Service services[] = {standin::test::Service::LocalAlloc, standin::test::Service::CreateEventA,
                                               standin::test::Service::WaitForSingleObject};
    const auto service = services[in.ConsumeIntegralInRange<size_t>(0, std::size(services) - 1)];
    standin::test::FailNext(service, 1, in.ConsumeIntegralInRange<int>(0, 3));
}

// Arming: the notify thread's wait is parked, then finished from the input
// once gp_srq has returned; exactly one message with its notice follows.
void Arm(FuzzedDataProvider& in, testing::FakeDriver& driver) {
    standin::test::ClearFaults();  // a missing event would only cost the 1 s readiness wait
    const bool noThread = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    if (noThread) standin::test::FailNext(standin::test::Service::CreateThread, 1);
    driver.ScriptOnce(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Parked());
    const int64_t result = Call("gp_srq", {.i1 = 1, .window = g_window});
    if (noThread) {
        FUZZ_CHECK(result == GPCARD_NO_ADDRESS_LEN);
        return;
    }
    FUZZ_CHECK(result == GPCARD_OK || result == GPCARD_SRQ_ON_FAILED);
    FUZZ_CHECK(driver.WaitParked(1));
    std::vector<testing::ParkedRequest> parked = driver.TakeParked();
    FUZZ_CHECK(parked.size() == 1);

    const uint32_t answer =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 5) : in.ConsumeIntegral<uint32_t>();
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 6);
    WPARAM notice = GP_SRQ_NOTICE_FAILED;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: {
            const Le32 bytes = Le32::From(answer);
            parked[0].Finish(Outcome::Ok(Bytes(bytes.b, bytes.b + 4)).WithCount(count));
            uint32_t seen = 0;  // the library sees only the bytes the driver reported
            for (uint32_t i = 0; i < std::min<uint32_t>(count, 4); ++i) seen |= uint32_t{bytes.b[i]} << (8 * i);
            if (seen == GP_SRQ_NOTICE_1 || seen == GP_SRQ_NOTICE_4) notice = seen;
            break;
        }
        case 1:
            parked[0].Finish(Outcome::Fail(kDriverErrors[answer % std::size(kDriverErrors)]));
            break;
        default:
            parked.clear();  // dropped: the request ends as aborted
            break;
    }
    FuzzCard::WaitForNotifyThreads();
    MSG msg{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!PeekMessageA(&msg, g_window, 0, 0, PM_REMOVE)) {
        if (std::chrono::steady_clock::now() > deadline) Fault("no notice after arming");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    FUZZ_CHECK(msg.message == WM_GP_SRQ && msg.lParam == 0);
    FUZZ_CHECK(msg.wParam == notice);
    FUZZ_CHECK(!PeekMessageA(&msg, g_window, 0, 0, PM_REMOVE));
}

// What every call gets: the input to draw from, the driver, and the arguments
// drawn before the call is chosen.
struct CallContext {
    FuzzedDataProvider& in;
    testing::FakeDriver& driver;
    bool present;
    int32_t i1, i2;
    size_t size;
    Block& buffer;
    size_t before;  // requests made before the call

    unsigned bufferSize() const { return static_cast<unsigned>(size); }
    void NoRequest() const { FUZZ_CHECK(driver.Requests() == before); }
    // The buffer as a read's destination, and as a transfer's data.
    testing::CallArgs Reading() const { return {.buffer = buffer.bytes.get(), .size = bufferSize()}; }
    testing::CallArgs Sending() const { return {.size = bufferSize(), .data = buffer.bytes.get()}; }
};

// An addressed call's string and maximum length: the plain form's own, or
// the w-form's drawn from the input.
struct AddressArgs {
    const CallerString& s;
    const char* a;
    bool plain;
    int32_t maxLength;
};

// What an addressed call's result is checked for, besides its status set.
enum class AddressedCheck {
    Generic,     // a maximum length of 0 or less gives -2, with no request
    Local,       // go to local: an empty string writes the register instead
    Trigger,     // trigger: an empty string triggers all, whatever the length
    TransferIn,  // any addressed status
    NoString,    // the string is never read: only the request's status
    Sends,       // the data calls: 2 for a bad maximum length, or -5
};

using AddressedFunction = int64_t (*)(CallContext&, const AddressArgs&);

// An addressed call in its plain form or its w-form, with its address string
// and maximum length, through the exports' forms.
int64_t CallEither(const char* plain, const char* w, const AddressArgs& x, testing::CallArgs args = {}) {
    args.addresses = x.a;
    args.maxLength = x.maxLength;
    return testing::Call(x.plain ? plain : w, args);
}

void CallAddressed(CallContext& c, int32_t plainMaxLength, AddressedCheck check, AddressedFunction call) {
    const bool plain = c.in.ConsumeBool();
    CallerString s = ConsumeString(c.in, plain);
    const int32_t maxLength = plain ? plainMaxLength : ConsumeLength(c.in, s);
    const int64_t r = call(c, {s, s.block.chars(), plain, maxLength});
    const bool emptyFirst = s.block.bytes.get()[0] == 0;
    switch (check) {
        case AddressedCheck::Sends:
            FUZZ_CHECK(AddressedStatus(r) || OneOf(r, {GPCARD_BAD_MAXLEN, GPCARD_NO_DATA_MEM}));
            FUZZ_CHECK(r != GPCARD_NO_ADDRESS_LEN);
            if (maxLength <= 0) {
                FUZZ_CHECK(r == GPCARD_BAD_MAXLEN);
                c.NoRequest();
            }
            return;
        case AddressedCheck::TransferIn:
            FUZZ_CHECK(AddressedStatus(r));
            return;
        case AddressedCheck::NoString:
            FUZZ_CHECK(RequestStatus(r));
            return;
        case AddressedCheck::Local:
            if (emptyFirst) {
                FUZZ_CHECK(OneOf(r, {GPCARD_OK, GPCARD_FAILED}));
                return;
            }
            break;
        case AddressedCheck::Generic:
        case AddressedCheck::Trigger:
            break;
    }
    FUZZ_CHECK(AddressedStatus(r));
    const bool triggerAll = check == AddressedCheck::Trigger && emptyFirst;
    if (maxLength <= 0 && !triggerAll) {
        FUZZ_CHECK(r == GPCARD_NO_ADDRESS_LEN);
        c.NoRequest();
    }
}

void StagedTransfer(CallContext& c) {
    CallerString s = ConsumeString(c.in, true);
    FUZZ_CHECK(AddressedStatus(Call("gp_tfrinit", {.addresses = s.block.chars()})));
    FUZZ_CHECK(PieceStatus(Call("gp_tfrins", c.Reading())));
    FUZZ_CHECK(RequestStatus(Call("gp_tfrend", {})));
}

void WriteToBus(CallContext& c) {
    const bool plain = c.in.ConsumeBool();
    CallerString text = ConsumeString(c.in, plain);
    const int32_t length = plain ? 0 : ConsumeLength(c.in, text);
    const int64_t r = Call(plain ? "gp_wtb" : "wgp_wtb", {.text = text.block.chars(), .length = length});
    FUZZ_CHECK(RequestStatus(r) || r == GPCARD_NO_DATA_MEM);
}

struct FuzzCall {
    const char* name;
    void (*run)(CallContext&);
};

// Every exported function once (both forms of an addressed call in one
// entry), with what its result may be.  The input picks an entry by index, so
// the order is that of the corpus: new entries go before the last one.
// clang-format off
const FuzzCall kCalls[] = {
    {"GetMyCardResource", [](CallContext& c) {
        unsigned short w1 = 1, w2 = 2;
        FUZZ_CHECK(RequestStatus(Call("GetMyCardResource", {.i1 = c.i1, .i2 = c.i2, .words = {&w1, &w2}})));
    }},
    {"InPort", [](CallContext& c) {
        const int64_t r = Call("InPort", {.i1 = c.i1});
        FUZZ_CHECK(r <= 0xFF || PortFailure(r));
    }},
    {"OutPort", [](CallContext& c) {
        const auto value = static_cast<unsigned short>(c.i2);
        const int64_t r = Call("OutPort", {.i1 = c.i1, .i2 = c.i2});
        FUZZ_CHECK(r == value || PortFailure(r));
    }},
    {"gp_cardinfo", [](CallContext&) {
        unsigned short w1 = 1, w2 = 2, w3 = 3;
        FUZZ_CHECK(RequestStatus(Call("gp_cardinfo", {.words = {&w1, &w2, &w3}})));
        FUZZ_CHECK(w1 == 0);
    }},
    {"gp_cli", [](CallContext&) { FUZZ_CHECK(RequestStatus(Call("gp_cli", {}))); }},
    {"gp_clr", [](CallContext& c) {
        CallAddressed(c, kPlainMaxLength, AddressedCheck::Generic, [](CallContext&, const AddressArgs& x) -> int64_t {
            return CallEither("gp_clr", "wgp_clr", x);
        });
    }},
    {"gp_lcl", [](CallContext& c) {
        CallAddressed(c, kPlainMaxLength, AddressedCheck::Local, [](CallContext&, const AddressArgs& x) -> int64_t {
            return CallEither("gp_lcl", "wgp_lcl", x);
        });
    }},
    {"gp_red", [](CallContext& c) {
        CallAddressed(c, kShortPlainMaxLength, AddressedCheck::Generic, [](CallContext& k, const AddressArgs& x) -> int64_t {
            return CallEither("gp_red", "wgp_red", x, k.Reading());
        });
    }},
    {"gp_trg", [](CallContext& c) {
        CallAddressed(c, kShortPlainMaxLength, AddressedCheck::Trigger, [](CallContext&, const AddressArgs& x) -> int64_t {
            return CallEither("gp_trg", "wgp_trg", x);
        });
    }},
    {"gp_rds", [](CallContext& c) {
        CallAddressed(c, kPlainMaxLength, AddressedCheck::Generic, [](CallContext&, const AddressArgs& x) -> int64_t {
            Block status = StatusRoom(x.s, x.maxLength);
            return CallEither("gp_rds", "wgp_rds", x, {.status = status.bytes.get()});
        });
    }},
    {"gp_rds1", [](CallContext& c) {
        CallAddressed(c, kPlainMaxLength, AddressedCheck::Generic, [](CallContext&, const AddressArgs& x) -> int64_t {
            Block status = StatusRoom(x.s, x.maxLength);
            return CallEither("gp_rds1", "wgp_rds1", x, {.status = status.bytes.get()});
        });
    }},
    {"gp_tfrin", [](CallContext& c) {
        CallAddressed(c, kPlainMaxLength, AddressedCheck::TransferIn, [](CallContext& k, const AddressArgs& x) -> int64_t {
            return CallEither("gp_tfrin", "wgp_tfrin", x, k.Reading());
        });
    }},
    {"gp_red2", [](CallContext& c) {
        CallAddressed(c, kShortPlainMaxLength, AddressedCheck::NoString, [](CallContext& k, const AddressArgs& x) -> int64_t {
            return CallEither("gp_red2", "wgp_red2", x, k.Reading());
        });
    }},
    {"gp_tfrinit", [](CallContext& c) {
        CallAddressed(c, kPlainMaxLength, AddressedCheck::Generic, [](CallContext&, const AddressArgs& x) -> int64_t {
            return CallEither("gp_tfrinit", "wgp_tfrinit", x);
        });
    }},
    {"gp_tfrout", [](CallContext& c) {
        CallAddressed(c, kPlainMaxLength, AddressedCheck::Sends, [](CallContext& k, const AddressArgs& x) -> int64_t {
            return CallEither("gp_tfrout", "wgp_tfrout", x, k.Sending());
        });
    }},
    {"gp_tfrout_unt", [](CallContext& c) {
        CallAddressed(c, kPlainMaxLength, AddressedCheck::Sends, [](CallContext& k, const AddressArgs& x) -> int64_t {
            return CallEither("gp_tfrout_unt", "wgp_tfrout_unt", x, k.Sending());
        });
    }},
    {"gp_wrt", [](CallContext& c) {
        CallAddressed(c, kPlainMaxLength, AddressedCheck::Sends, [](CallContext& k, const AddressArgs& x) -> int64_t {
            CallerString text = ConsumeString(k.in, x.plain);
            const int32_t length = x.plain ? 0 : ConsumeLength(k.in, text);
            return CallEither("gp_wrt", "wgp_wrt", x, {.text = text.block.chars(), .length = length});
        });
    }},
    {"gp_count", [](CallContext&) { (void)Call("gp_count", {}); }},  // the driver's value or a status: any number
    {"gp_delay", [](CallContext& c) { FUZZ_CHECK(RequestStatus(Call("gp_delay", {.i1 = c.i1}))); }},
    {"gp_delm", [](CallContext& c) { FUZZ_CHECK(RequestStatus(Call("gp_delm", {.i1 = c.i1, .i2 = c.i2}))); }},
    {"gp_init", [](CallContext& c) {
        const uint16_t ownBefore = OwnAddress();
        const int64_t r = Call("gp_init", {.i1 = c.i1, .i2 = c.i2});
        FUZZ_CHECK(RequestStatus(r));
        // Kept when the probe failed, else the low 16 bits, whatever the initialisation gave.
        FUZZ_CHECK(OwnAddress() == static_cast<uint16_t>(c.i1) || (r == GPCARD_FAILED && OwnAddress() == ownBefore));
    }},
    {"gp_llo", [](CallContext&) { FUZZ_CHECK(RequestStatus(Call("gp_llo", {}))); }},
    {"gp_myadr", [](CallContext&) { (void)Call("gp_myadr", {}); }},
    {"gp_red1", [](CallContext& c) { FUZZ_CHECK(RequestStatus(Call("gp_red1", c.Reading()))); }},
    {"gp_redrst", [](CallContext&) { FUZZ_CHECK(RequestStatus(Call("gp_redrst", {}))); }},
    {"gp_ren", [](CallContext&) { FUZZ_CHECK(RequestStatus(Call("gp_ren", {}))); }},
    {"gp_setdelay", [](CallContext& c) { FUZZ_CHECK(OneOf(Call("gp_setdelay", {.i1 = c.i1}), {c.i1, 0})); }},
    {"gp_srq", [](CallContext& c) {
        const int mode = c.in.ConsumeIntegralInRange<int>(-1, 3);
        if (mode == 1 && c.present) {
            Arm(c.in, c.driver);
        } else if (mode == 0 || mode == 1) {  // without a card arming would only wait out its 1 s
            FUZZ_CHECK(Call("gp_srq", {.window = g_window}) == GPCARD_OK);
        } else {
            FUZZ_CHECK(Call("gp_srq", {.i1 = mode, .window = g_window}) == GPCARD_FAILED);
            c.NoRequest();
        }
    }},
    {"gp_strtodbl", [](CallContext& c) {
        Block source(8, reinterpret_cast<const uint8_t*>("\x01\x02\x03\x04\x05\x06\x07\x08"), 8);
        double d;
        (void)Call("gp_strtodbl", {.source = source.bytes.get(), .d = &d});
        FUZZ_CHECK(std::memcmp(&d, source.bytes.get(), 8) == 0);
        c.NoRequest();
    }},
    {"gp_strtoflt", [](CallContext& c) {
        Block source(4, reinterpret_cast<const uint8_t*>("\x01\x02\x03\x04"), 4);
        float f;
        (void)Call("gp_strtoflt", {.source = source.bytes.get(), .f = &f});
        FUZZ_CHECK(std::memcmp(&f, source.bytes.get(), 4) == 0);
        c.NoRequest();
    }},
    {"gp_tfrend", [](CallContext&) { FUZZ_CHECK(RequestStatus(Call("gp_tfrend", {}))); }},
    {"wgp_tfrend", [](CallContext&) { FUZZ_CHECK(RequestStatus(Call("wgp_tfrend", {}))); }},
    {"gp_tfrins", [](CallContext& c) { FUZZ_CHECK(PieceStatus(Call("gp_tfrins", c.Reading()))); }},
    {"wgp_tfrins", [](CallContext& c) { FUZZ_CHECK(PieceStatus(Call("wgp_tfrins", c.Reading()))); }},
    {"gp_tmout", [](CallContext& c) { FUZZ_CHECK(RequestStatus(Call("gp_tmout", {.i1 = c.i1}))); }},
    {"gp_wait", [](CallContext& c) { FUZZ_CHECK(RequestStatus(Call("gp_wait", {.i1 = c.i1}))); }},
    {"wgp_wait", [](CallContext& c) { FUZZ_CHECK(RequestStatus(Call("wgp_wait", {.i1 = c.i1}))); }},
    {"gp_wsrq", [](CallContext& c) { FUZZ_CHECK(WaitStatus(Call("gp_wsrq", {.i1 = c.i1}))); }},
    {"gp_wsrqb", [](CallContext& c) { FUZZ_CHECK(WaitStatus(Call("gp_wsrqb", {.i1 = c.i1}))); }},
    {"gp_wtb", WriteToBus},
    {"wgp_wtb", WriteToBus},
    {"wInPort", [](CallContext& c) { FUZZ_CHECK(PortWord(Call("wInPort", {.i1 = c.i1}))); }},
    {"wOutPort", [](CallContext& c) {
        const auto value = static_cast<unsigned short>(c.i2);
        const int64_t r = Call("wOutPort", {.i1 = c.i1, .i2 = c.i2});
        FUZZ_CHECK(r == value || PortFailure(r));
    }},
    // Not a call: the own address, sometimes one of the strings'.
    {"own address", [](CallContext& c) { SetOwnAddress(static_cast<uint16_t>(c.i1 % 101)); }},
    // Picked for every index from here to the end of the range.
    {"staged transfer", StagedTransfer},
};
// clang-format on
static_assert(std::size(kCalls) == 45, "the corpus picks calls by these indexes");
// The range the input's index is drawn from: one index per export; those past
// the table's end pick its last entry.
constexpr int kCallIndexLimit = GPCARD_EXPORT_COUNT;

// One exported call with decoded arguments; checks what the call alone can
// tell: its result, and no request where none may be made.
void CallOne(FuzzedDataProvider& in, testing::FakeDriver& driver, bool present) {
    const size_t before = driver.Requests();
    const int which = in.ConsumeIntegralInRange<int>(0, kCallIndexLimit);
    const int32_t i1 = in.ConsumeIntegral<int32_t>();
    const int32_t i2 = in.ConsumeIntegral<int32_t>();
    const size_t size = in.ConsumeIntegralInRange<size_t>(0, 300);
    Block buffer(size);
    std::memset(buffer.bytes.get(), 0xA5, size);
    CallContext context{in, driver, present, i1, i2, size, buffer, before};
    kCalls[std::min<size_t>(static_cast<size_t>(which), std::size(kCalls) - 1)].run(context);
    FUZZ_CHECK(standin::test::OpenHandles(standin::test::HandleKind::Event) == 0);
}

// The number of addresses in an address-list record.
size_t ListLength(const testing::LoggedRequest& list) {
    size_t end = list.input.size() - 1;
    while (end > 0 && list.input[end] != AddressListEnd) --end;
    return end;
}

// Each request's record has the shape its code gives it, and every addressed
// request comes right after its address list.
void CheckRequests(const std::vector<testing::LoggedRequest>& log) {
    const testing::LoggedRequest* list = nullptr;  // the last request of the calling thread
    for (const auto& r : log) {
        const size_t in = r.input.size();
        const RequestShape* shape = FindRequestShape(r.code);
        FUZZ_CHECK(shape != nullptr);
        FUZZ_CHECK(FitsShape(*shape, r.input.data(), in, r.outputSize));
        if (r.code == IOCTL_GP_OUT_BYTE) FUZZ_CHECK(r.input[3] == 0);
        if (r.code == IOCTL_GP_SET_ADDRESS_LIST) {
            // Without the flag, address 40 is the end byte's value: the
            // list ends at the last end byte, the rest of the record is 0.
            const size_t n = ListLength(r);
            FUZZ_CHECK(n <= static_cast<size_t>(kMaxListAddresses) && r.input[n] == AddressListEnd &&
                       r.input[n + 1] == 0);
            for (size_t i = 0; i < n; ++i) {
                FUZZ_CHECK((r.input[i] & AddressValueMask) <= 99);
                FUZZ_CHECK((r.input[i] & AddressFlag) == (r.input[0] & AddressFlag));
            }
            for (size_t i = n + 2; i < in; ++i) FUZZ_CHECK(r.input[i] == 0);
        }
        if (r.code == IOCTL_GP_SRQ_NOTIFY_WAIT) continue;  // from the notify thread, in no order
        if (shape->listFirst) {
            FUZZ_CHECK(list != nullptr && list->code == IOCTL_GP_SET_ADDRESS_LIST);
            const bool poll = r.code == IOCTL_GP_SERIAL_POLL || r.code == IOCTL_GP_SERIAL_POLL_1;
            const bool empty = ListLength(*list) == 0;
            FUZZ_CHECK(!empty || r.code == IOCTL_GP_DEVICE_CLEAR);
            if (!empty) FUZZ_CHECK((list->input[0] & AddressFlag) == (poll ? PollAddressFlag : AddressFlag));
        }
        list = &r;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseEmptyDeviceDirectory();
    g_window = gpcard_create_message_window();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool present = in.ConsumeIntegralInRange<int>(0, 31) != 0;
    FuzzCard card(present);
    card.driver->SetPendDelay(std::chrono::microseconds(in.ConsumeIntegralInRange<int>(0, 200)));
    if (in.ConsumeBool()) SetOwnAddress(in.ConsumeIntegral<uint16_t>());

    for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
            case 1:
                ScriptStep(in, *card.driver);
                break;
            case 2:
                FaultStep(in);
                break;
            default:
                CallOne(in, *card.driver, present);
                break;
        }
    }
    standin::test::ClearFaults();
    CheckRequests(card.driver->Log());
    MSG msg;
    FUZZ_CHECK(!PeekMessageA(&msg, g_window, 0, 0, PM_REMOVE));
    return 0;
}
