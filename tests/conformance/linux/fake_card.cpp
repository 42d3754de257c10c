// The conformance suite's Linux back end: the TestDriver of test_driver.h
// over the in-process fake driver (with Gp() of library_binding.cpp).  Open() loads the library over a fresh fake card,
// the destructor unloads it, so every case starts as a freshly loaded DLL would. The card holds the notify wait unless
// scripted otherwise, and a successful notification off answers it with 4, as the kernel-mode test driver does.
#include <memory>

#include "card_fixture.h"
#include "conformance.h"
#include "platform/standin/test_hooks.h"
#include "test_driver.h"

namespace gpcard_conformance {
namespace {

using gpcard::testing::FakeDriver;
namespace fake = gpcard::testing;

// One card at a time: the cases run one after another.
std::shared_ptr<FakeDriver> g_card;

constexpr DWORD CodeOf(uint32_t function) { return CardCode(function); }

// What the I/O manager makes of a driver's NTSTATUS, for the ones the cases use.
DWORD Win32ErrorOf(int32_t status) {
    switch (status) {
        case kStatusSuccess:
            return ERROR_SUCCESS;
        case kStatusInvalidParameter:
            return ERROR_INVALID_PARAMETER;
        case kStatusBufferTooSmall:
            return ERROR_INSUFFICIENT_BUFFER;
        case kStatusDeviceNotReady:
            return ERROR_NOT_READY;
        case kStatusIoDeviceError:
            return ERROR_IO_DEVICE;
        case gpcard_conformance::kStatusInvalidDeviceRequest:
            return ERROR_INVALID_FUNCTION;
        default:
            return 31;  // ERROR_GEN_FAILURE, as for STATUS_UNSUCCESSFUL
    }
}

fake::Outcome FakeOutcome(uint32_t function, const Outcome& outcome) {
    fake::Outcome out;
    switch (outcome.kind) {
        case Outcome::Kind::Complete:
            out.kind = fake::Outcome::Kind::Complete;
            break;
        case Outcome::Kind::Pend:
            out.kind = fake::Outcome::Kind::Pend;
            break;
        // The test driver pends a held request until the test releases it:
        // a parked one here (the fake driver's Hold would block the caller).
        // Only the notify thread's wait is held in the call, as the card
        // holds it: that caller is the library's own thread.
        case Outcome::Kind::Hold:
            out.kind = function == kSrqNotifyWait ? fake::Outcome::Kind::Hold : fake::Outcome::Kind::Park;
            break;
    }
    out.leavesWaits = outcome.leaves_waits;
    out.error = Win32ErrorOf(outcome.status);
    // A failing kernel driver delivers no output and reports no bytes.
    if (outcome.status == kStatusSuccess) {
        out.output = outcome.output;
        out.count = outcome.count;
    } else {
        out.count = 0;
    }
    if (outcome.kind == Outcome::Kind::Pend) out.delay = std::chrono::milliseconds(outcome.delay_ms);
    return out;
}

// What the test driver does without a script.
void ScriptCardDefaults(FakeDriver& card) { card.Script(CodeOf(kSrqNotifyWait), fake::Outcome::Held()); }

void Unload() {
    if (!g_card) return;
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    gpcard::standin::UnregisterAllDevices();
    gpcard::standin::test::ClearFaults();
    g_card.reset();
}

}  // namespace

TestDriver::~TestDriver() { Unload(); }

bool TestDriver::Open(unsigned index) {
    if (index != 0) return false;
    Unload();
    fake::UseEmptyDeviceDirectory();
    gpcard::standin::UnregisterAllDevices();
    gpcard::standin::test::ClearFaults();
    g_card = std::make_shared<FakeDriver>();
    g_card->AnswerWaitsOn(CodeOf(kSrqNotifyOff), CodeOf(kSrqNotifyWait), fake::Outcome::Ok(Bytes{4, 0, 0, 0}));
    ScriptCardDefaults(*g_card);
    gpcard::standin::RegisterDevice(gpcard::kCardInterfaceClass, fake::kCardPath, g_card);
    gpcard::SetOwnAddress(0);
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    return gpcard::g_hDevice != nullptr && gpcard::g_hDevice != INVALID_HANDLE_VALUE;
}

bool TestDriver::Reset() {
    if (!g_card) return false;
    g_card->Reset();
    ScriptCardDefaults(*g_card);
    return true;
}

bool TestDriver::Script(uint32_t function, const Outcome& outcome, bool standing) {
    if (!g_card) return false;
    if (standing)
        g_card->Script(CodeOf(function), FakeOutcome(function, outcome));
    else
        g_card->ScriptOnce(CodeOf(function), FakeOutcome(function, outcome));
    return true;
}

std::vector<Received> TestDriver::Log() {
    std::vector<Received> log;
    if (!g_card) return log;
    const auto requests = g_card->Log();
    const auto pended = g_card->Pended();
    for (size_t i = 0; i < requests.size(); ++i) {
        Received r;
        r.function = (requests[i].code >> 16) == 0x8520u ? FunctionOf(requests[i].code) : requests[i].code;
        r.input = requests[i].input;
        r.input_length = static_cast<uint32_t>(requests[i].input.size());
        r.output_length = requests[i].outputSize;
        r.pended = i < pended.size() && pended[i];
        log.push_back(std::move(r));
    }
    return log;
}

bool TestDriver::Release(uint32_t function, const Outcome& outcome) {
    if (!g_card) return false;
    const fake::Outcome out = FakeOutcome(function, outcome);
    return g_card->FinishParked(CodeOf(function), out) || g_card->ReleaseOneHeld(CodeOf(function), out);
}

uint32_t TestDriver::Held(uint32_t function) {
    if (!g_card) return 0;
    return static_cast<uint32_t>(g_card->ParkedCount(CodeOf(function)) + g_card->HeldCount(CodeOf(function)));
}

std::string CardDevicePath() { return gpcard::testing::kCardPath; }

}  // namespace gpcard_conformance
