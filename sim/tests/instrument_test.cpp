// Simulated instruments: the user sample's behaviours, and the IEEE 488.2
// status model with service requests.  Time is handed in, so delays are
// exact here.
#include "instrument.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

#include "bench_loader.h"

namespace gpsim {
namespace {

using namespace std::chrono_literals;

class Rig {
   public:
    Rig(const char* file, int address) {
        bench_ = LoadBench(file);
        for (const auto& i : bench_.instruments)
            if (i.address == address) device_.emplace(i.device, address, 1234);
        EXPECT_TRUE(device_) << "no instrument at " << address;
    }
    Instrument& dev() { return *device_; }
    void Send(const std::string& text, TimePoint t = TimePoint{}) { device_->Receive(text, true, t); }
    // The whole front response, or "<none>".
    std::string Talk(TimePoint t = TimePoint{}) {
        OutputMessage* m = device_->ReadyOutput(t);
        if (!m) return "<none>";
        std::string s = m->bytes.str().substr(m->position);
        device_->PopOutput(t);
        return s;
    }
    std::string Ask(const std::string& text) {
        Send(text);
        return Talk();
    }
    // A read that finds nothing queued.
    std::string ReadEmpty() {
        if (device_->HasOutput()) return "<had output>";
        device_->NoteEmptyRead(TimePoint{});
        return Talk();
    }

   private:
    // Declared before device_, so it is built first and destroyed last; the device is made from
    // one of its entries.
    Bench bench_;
    std::optional<Instrument> device_;
};

// SIM_FIXTURES must expand to a string literal, since it is joined to the file name by literal
// concatenation.
constexpr const char* kSample = SIM_FIXTURES "/user-sample.yaml";
constexpr const char* kTest = SIM_FIXTURES "/test-bench.yaml";

TEST(SampleDevices, DialoguesPropertiesAndErrorResponse) {
    Rig r(kSample, 8);
    struct Step {
        const char* send;
        const char* answer;
    } steps[] = {
        {"?IDN", "LSG Serial #1234\n"},
        {"!CAL", "OK\n"},
        {"*RST", "<none>"},
        {"?FREQ", "100.00\n"},
        {"!FREQ 10.3", "OK\n"},
        {"?FREQ", "10.30\n"},
        {"!FREQ 0", "FREQ_ERROR\n"},
        {"?FREQ", "10.30\n"},
        {"!AMP 11", "ERROR\n"},
        {"?AMP", "1.00\n"},
        {"!OUT 2", "ERROR\n"},
        {"!OUT 1", "OK\n"},
        {"?OUT", "1\n"},
        {"BOGUS", "ERROR\n"},
        {"?idn", "ERROR\n"},
        {"?IDN\n", "LSG Serial #1234\n"},  // the query terminator is removed
    };
    for (const auto& s : steps) EXPECT_EQ(r.Ask(s.send), s.answer) << s.send;
}

TEST(SampleDevices, StatusRegisterCollectsErrorBits) {
    Rig r(kSample, 9);
    EXPECT_EQ(r.Ask(":VOLT:IMM:AMPL?"), "+1.00000000E+00\n");
    EXPECT_EQ(r.Ask(":VOLT:IMM:AMPL 2.5"), "<none>");
    EXPECT_EQ(r.Ask(":VOLT:IMM:AMPL?"), "+2.50000000E+00\n");
    EXPECT_EQ(r.Ask("INST P25V"), "<none>");
    EXPECT_EQ(r.Ask("INST?"), "P25V\n");
    EXPECT_EQ(r.Ask("*ESR?"), "0\n");
    EXPECT_EQ(r.Ask("INST X"), "<none>");  // not valid: an error without a response
    EXPECT_EQ(r.Ask("INST?"), "P25V\n");
    EXPECT_EQ(r.ReadEmpty(), "<none>");  // a read with nothing queued: query error
    EXPECT_EQ(r.Ask("*ESR?"), "36\n");
    EXPECT_EQ(r.Ask("*ESR?"), "0\n");  // reading cleared it
}

TEST(SampleDevices, CommandErrorResponseAndReadOnlyProperty) {
    Rig r(kSample, 10);
    EXPECT_EQ(r.Ask("BOGUS"), "INVALID_COMMAND\n");
    EXPECT_EQ(r.Ask("INST?"), "P6V\n");
    // INST can be read but not set on this device, so its setter text counts as an unknown
    // command.
    EXPECT_EQ(r.Ask("INST P25V"), "INVALID_COMMAND\n");
    EXPECT_EQ(r.Ask("OUTP 1"), "<none>");
    EXPECT_EQ(r.Ask("OUTP?"), "1\n");
}

TEST(SampleDevices, ErrorQueueIsFirstInFirstOut) {
    Rig r(kSample, 4);
    EXPECT_EQ(r.Ask(":SYST:ERR?"), "0, No Error\n");
    r.Send("BOGUS");
    r.Send(":VOLT:IMM:AMPL 9");  // out of range
    EXPECT_EQ(r.Ask(":SYST:ERR?"), "1, Command error\n");
    EXPECT_EQ(r.Ask(":SYST:ERR?"), "1, Command error\n");
    EXPECT_EQ(r.Ask(":SYST:ERR?"), "0, No Error\n");
}

TEST(SampleDevices, RandomValuesAndMalformedRandom) {
    Rig r(kSample, 5);
    double one = std::stod(r.Ask(":READ?"));
    EXPECT_GE(one, 0);
    EXPECT_LT(one, 10.5);
    std::string scan = r.Ask(":SCAN?");
    // Four commas separate five readings.
    EXPECT_EQ(std::count(scan.begin(), scan.end(), ','), 4) << scan;
    double v = std::stod(r.Ask(":VOLT:IMM:AMPL?"));
    EXPECT_GE(v, -5);
    EXPECT_LT(v, 5);
    EXPECT_EQ(r.Ask(":SYST:ERR?"), "0, No Error\n");
    for (const char* bad : {":BAD:SCAN:OUTSIDE?", ":BAD:SCAN:INSIDE?"}) {
        EXPECT_EQ(r.Ask(bad), "<none>") << bad;
        EXPECT_EQ(r.Ask(":SYST:ERR?"), "1, Command error\n") << bad;
    }
}

TEST(SampleDevices, SameSeedSameReadings) {
    Rig a(kSample, 5), b(kSample, 5);
    // Both rigs are built from the same arguments and asked in step; three rounds compare the
    // sequence and not just its first values.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.Ask(":SCAN?"), b.Ask(":SCAN?"));
}

TEST(StatusModel, RequestForServiceOnNewReasonOnly) {
    StatusModel s;
    s.SetServiceEnable(StatusModel::kMessageAvailable);
    s.Update(false, false);
    EXPECT_FALSE(s.requesting_service());
    s.Update(true, false);
    EXPECT_TRUE(s.requesting_service());
    EXPECT_EQ(s.SerialPoll(), 0x50);
    EXPECT_EQ(s.SerialPoll(), 0x10);  // polling cleared RQS
    s.Update(true, false);
    EXPECT_FALSE(s.requesting_service());  // same reason: no new request
    EXPECT_EQ(s.StatusByte(), 0x50);       // *STB? still shows the summary (MSS)
    s.Update(false, false);
    s.Update(true, false);
    EXPECT_TRUE(s.requesting_service());
    s.Update(false, false);  // the reason went away: request withdrawn
    EXPECT_FALSE(s.requesting_service());
}

TEST(StatusModel, EventSummaryThroughEnables) {
    StatusModel s;
    s.SetServiceEnable(0xFF);
    EXPECT_EQ(s.service_enable(), 0xBFu);  // bit 6 cannot be enabled
    s.RaiseEvents(StatusModel::kCommandError);
    s.Update(false, false);
    EXPECT_FALSE(s.requesting_service());  // ESE masks it
    s.SetEventEnable(StatusModel::kCommandError);
    s.Update(false, false);
    EXPECT_TRUE(s.requesting_service());
    EXPECT_EQ(s.ReadAndClearEvents(), 0x20u);
    s.Update(false, false);
    EXPECT_EQ(s.StatusByte(), 0);
}

TEST(Instrument, MessageAvailableRaisesServiceRequest) {
    Rig r(kTest, 3);
    r.Send("*SRE 16");
    EXPECT_FALSE(r.dev().RequestingService());
    r.Send("ID?");
    EXPECT_TRUE(r.dev().RequestingService());
    EXPECT_EQ(r.dev().SerialPoll(TimePoint{}), 0x50);
    EXPECT_FALSE(r.dev().RequestingService());
    EXPECT_EQ(r.dev().SerialPoll(TimePoint{}), 0x10);
    EXPECT_EQ(r.Talk(), "METER\n");
    EXPECT_EQ(r.dev().SerialPoll(TimePoint{}), 0x00);
    // The answer to *STB? does not count itself as an available message, or this would report 80.
    EXPECT_EQ(r.Ask("*STB?"), "0\n");
}

TEST(Instrument, CommandErrorsThroughEventStatus) {
    Rig r(kTest, 3);
    r.Send("*ESE 32;*SRE 32");
    EXPECT_EQ(r.Ask("*ESE?;*SRE?"), "32;32\n");
    r.Send("NOPE");
    EXPECT_TRUE(r.dev().RequestingService());
    EXPECT_EQ(r.Ask("*STB?"), "100\n");  // ESB, MSS and EAV (the error queue holds one)
    EXPECT_EQ(r.Ask("*ESR?"), "32\n");
    EXPECT_EQ(r.Ask("ERR?"), "-100,command\n");
    EXPECT_EQ(r.Ask("*STB?"), "0\n");
    r.Send("LEVEL 11");
    EXPECT_EQ(r.Talk(), "LEVEL_ERROR\n");
    EXPECT_EQ(r.Ask("*ESR?"), "16\n");  // out of range is an execution error
    EXPECT_EQ(r.Ask("ERR?"), "-222,range\n");
    r.Send("*SRE 300");
    EXPECT_EQ(r.Ask("ERR?"), "-222,range\n");
    r.Send("*CLS");
    EXPECT_EQ(r.Ask("*ESR?"), "0\n");
}

TEST(Instrument, TriggerRunsAfterItsDelay) {
    Rig r(kTest, 3);
    const TimePoint t0{};
    r.Send("*ESE 1;*SRE 32", t0);
    r.dev().Trigger(t0);
    r.Send("*OPC", t0);
    EXPECT_EQ(r.Talk(t0 + 29ms), "<none>");
    EXPECT_FALSE(r.dev().RequestingService());
    r.dev().Advance(t0 + 30ms);
    EXPECT_TRUE(r.dev().RequestingService());  // operation complete
    EXPECT_EQ(r.Talk(t0 + 30ms), "METER\n");   // what the trigger ran
    EXPECT_EQ(r.dev().SerialPoll(t0 + 31ms), 0x60);
}

TEST(Instrument, OperationCompleteQueryWaitsForTheTrigger) {
    Rig r(kTest, 3);
    const TimePoint t0{};
    r.Send("*TRG", t0);
    // The query arrives 10 ms into the trigger's 30 ms and is answered when that operation ends,
    // not 30 ms after its own arrival.
    r.Send("*OPC?", t0 + 10ms);
    EXPECT_EQ(r.Talk(t0 + 20ms), "<none>");
    // Both come when the trigger's operation ends; the "1" only once what
    // the operation answers has been queued.
    EXPECT_EQ(r.Talk(t0 + 30ms), "METER\n");
    EXPECT_EQ(r.Talk(t0 + 30ms), "1\n");
}

TEST(Instrument, ResponseDelay) {
    Rig r(kTest, 9);
    const TimePoint t0{};
    r.Send("ID?", t0);
    // The response is queued at once and only its release is delayed; NextEvent gives the time at
    // which it becomes due.
    EXPECT_TRUE(r.dev().HasOutput());
    EXPECT_EQ(r.Talk(t0 + 149ms), "<none>");
    EXPECT_EQ(r.dev().NextEvent(), t0 + 150ms);
    EXPECT_EQ(r.Talk(t0 + 150ms), "SLOW\n");
}

TEST(Instrument, DeviceClearEmptiesQueuesAndRunsItsActions) {
    Rig r(kTest, 3);
    r.Send("LEVEL 5");
    EXPECT_EQ(r.Talk(), "OK\n");
    r.Send("*SRE 16");
    r.Send("LEVEL?");
    r.dev().Receive("LEV", false, TimePoint{});  // an unfinished message
    r.dev().DeviceClear(TimePoint{});
    EXPECT_EQ(r.Talk(), "OK\n");        // from the clear action "LEVEL 0"
    EXPECT_EQ(r.Ask("EL?"), "<none>");  // "LEV" was dropped: "EL?" is an error
    EXPECT_EQ(r.Ask("LEVEL?"), "0.00\n");
}

TEST(Instrument, MessagesSplitAtTheTerminatorAndUnitsAtSemicolons) {
    Rig r(kTest, 3);
    // One piece carries a whole message and the start of another. "LEV" stays in the input buffer
    // until "EL?" completes it.
    r.dev().Receive("ID?\nLEV", false, TimePoint{});
    EXPECT_EQ(r.Talk(), "METER\n");
    r.dev().Receive("EL?", true, TimePoint{});
    EXPECT_EQ(r.Talk(), "1.50\n");
    // The answers of one message's units are joined by semicolons into a single response, so one
    // Talk takes both.
    EXPECT_EQ(r.Ask("ID?;LEVEL?"), "METER;1.50\n");
    EXPECT_EQ(r.Ask("*idn?"), "TEST,METER,1,1.0\n");
    r.Send("LEVEL 2");
    // Takes the "OK" of the setter, which the Ask below would otherwise return in place of the
    // level.
    r.Talk();
    r.Send("*RST");
    EXPECT_EQ(r.Ask("LEVEL?"), "1.50\n");
}

TEST(Instrument, WhiteSpaceBeforeTheTerminatorIsNoPartOfTheMessage) {
    Rig r(kTest, 3);
    // CR LF, as clients that end every write with it send; blanks; and with EOI only.
    r.dev().Receive("ID?\r\nLEVEL? \t\n", false, TimePoint{});
    EXPECT_EQ(r.Talk(), "METER\n");
    EXPECT_EQ(r.Talk(), "1.50\n");
    EXPECT_EQ(r.Ask("*IDN?\r"), "TEST,METER,1,1.0\n");
    EXPECT_EQ(r.Ask("ID?;LEVEL?\r\n"), "METER;1.50\n");
    EXPECT_EQ(r.Ask("\r\n"), "<none>");  // nothing but white space: no message
}

TEST(Instrument, SilentDeviceNeverAnswers) {
    Rig r(kTest, 4);
    r.Send("ID?");
    // Checks that nothing is queued at all, not merely that nothing is due yet.
    EXPECT_FALSE(r.dev().HasOutput());
    EXPECT_EQ(r.ReadEmpty(), "<none>");
}

TEST(Instrument, AFullOutputQueueDropsItsOldestResponsesWithAQueryError) {
    Rig r(kTest, 3);
    std::string queries;
    // The odd surplus makes the loss visible. Even indexes ask LEVEL? and odd ones ID?, so once 0
    // to 500 are dropped, index 501 is the oldest and answers METER; an even surplus would leave
    // LEVEL? in front, as if nothing had gone.
    for (size_t i = 0; i < Instrument::kMaxOutputMessages + 501; ++i) queries += i % 2 ? "ID?\n" : "LEVEL?\n";
    r.dev().Receive(queries, true, TimePoint{});
    size_t talked = 0;
    std::string first;
    for (std::string m; (m = r.Talk()) != "<none>"; ++talked)
        if (talked == 0) first = m;
    EXPECT_EQ(talked, Instrument::kMaxOutputMessages);
    EXPECT_EQ(first, "METER\n") << "the 501 oldest went";
    EXPECT_EQ(r.Ask("ERR?"), "-420,unterminated\n");
    EXPECT_EQ(r.Ask("LEVEL?"), "1.50\n") << "the queue works on";
}

// IEEE 488.2's DEADLOCKED: the responses of one message pass the output
// queue's limit before the message ends.  Blocks of 80 MB: the second does.
TEST(Instrument, ResponsesBeyondTheOutputQueueDeadlockTheirMessage) {
    const Bench bench = LoadBenchText(R"(spec: "1.1"
devices:
  d:
    eom: {GPIB INSTR: {q: "\n", r: "\n"}}
    error:
      error_queue:
        - {q: "ERR?", default: "0", query_error: "-420", query_deadlocked: "-430"}
    dialogues:
      - q: "BIG?"
        block: {samples: 10000000, type: float64, shape: constant}
    gpib: {idn: "D"}
resources:
  GPIB::3::INSTR: {device: d}
)",
                                      "deadlock.yaml");
    Instrument device(bench.instruments.at(0).device, 3, 1);
    device.Receive("*IDN?\n", true, TimePoint{});  // an answer queued before (no new write: no INTERRUPTED)
    device.Receive("*ESE 4;BIG?;BIG?;*IDN?;*ESE 8\n", true, TimePoint{});
    EXPECT_NE(device.LastReceived().find("DEADLOCKED"), std::string::npos) << "the trace of the write";
    EXPECT_FALSE(device.HasOutput()) << "the message's responses were discarded, and the queue before it";
    EXPECT_EQ(device.status().event_enable(), 8u) << "its commands ran to its end";
    device.Receive("ERR?\n", true, TimePoint{});
    OutputMessage* m = device.ReadyOutput(TimePoint{});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->bytes.str(), "-430\n");
}

TEST(Instrument, AMessageLongerThanTheInputBufferIsRefusedWhenItEnds) {
    Rig r(kTest, 3);
    const std::string piece(1 << 20, 'x');
    for (size_t sent = 0; sent <= Instrument::kMaxInputBytes; sent += piece.size())
        r.dev().Receive(piece, false, TimePoint{});
    r.dev().Receive("xx\nID?\n", false, TimePoint{});  // its end, split from the next message
    EXPECT_EQ(r.Talk(), "METER\n");
    EXPECT_EQ(r.Ask("ERR?"), "-100,command\n");
    EXPECT_EQ(r.Ask("ERR?"), "0,none\n") << "one error for the one message";
}

TEST(Instrument, ATwoByteTerminatorSplitAcrossPiecesEndsItsMessage) {
    const std::string file = ::testing::TempDir() + "/crlf-bench.yaml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Rig loads it.
    std::ofstream(file) << "spec: \"1.1\"\ndevices:\n  d:\n    eom:\n      GPIB INSTR: {q: \"\\r\\n\", r: \"\\n\"}\n"
                           "    dialogues:\n      - {q: \"A?\", r: \"a\"}\n      - {q: \"B?\", r: \"b\"}\n"
                           "resources:\n  GPIB0::2::INSTR: {device: d}\n";
    Rig r(file.c_str(), 2);
    // With false for each piece only the terminator can end a message, so a "\r" at the end of one
    // piece has to be matched with the "\n" that opens the next.
    for (std::string_view piece : {"A?\r", "\nB", "?\r", "\n"}) r.dev().Receive(piece, false, TimePoint{});
    EXPECT_EQ(r.Talk(), "a\n");
    EXPECT_EQ(r.Talk(), "b\n");
    EXPECT_EQ(r.Talk(), "<none>");
}

}  // namespace
}  // namespace gpsim

namespace gpsim {
namespace {

TEST(Instrument, HugeNumberArgumentIsACommandErrorNotACrash) {
    Rig r(kTest, 3);
    r.Send("*ESE " + std::string(30000, '1'));
    EXPECT_EQ(r.Ask("ERR?"), "-100,command\n");
    r.Send("LEVEL " + std::string(30000, '9'));  // not a number a double holds: matches nothing
    EXPECT_EQ(r.Ask("ERR?"), "-100,command\n");
    EXPECT_EQ(r.Ask("*ESE?"), "0\n");
}

// What --trace shows of a write: what each message matched, or the error
// it queued, so that a user sees why an instrument did not answer.
TEST(Instrument, SaysWhatItMadeOfEachMessage) {
    Rig r(kTest, 3);
    const struct {
        std::string sent;
        std::string made;
    } cases[] = {
        {"ID?", R"("ID?" dialogue)"},
        {"QUIET", R"("QUIET" dialogue, no response)"},
        {"LEVEL?", R"("LEVEL?" getter of level)"},
        {"LEVEL 2.5", R"("LEVEL 2.5" setter: level := 2.5)"},
        {"LEVEL 11", R"("LEVEL 11" setter of level: 11 is outside its specs: execution error)"},
        {"ERR?", R"("ERR?" error queue)"},
        {"NOPE", R"("NOPE" matches nothing: command error)"},
        {"*ESE 300", R"("*ESE 300" common command *ESE, 300 is outside 0 to 255: execution error)"},
        {"*CLS 1", R"("*CLS 1" common command *CLS takes no argument: command error)"},
        {"*ESE 1;FOO", R"("*ESE 1;FOO" "*ESE 1" common command *ESE; "FOO" matches nothing: command error)"},
        {"ID?\nLEVEL?\nA\nB\nC\n", R"("ID?" dialogue, "LEVEL?" getter of level, "A" matches nothing: command error, )"
                                   R"("B" matches nothing: command error, and 1 more)"},
    };
    for (const auto& c : cases) {
        r.dev().Receive(c.sent, true, TimePoint{});
        EXPECT_EQ(r.dev().LastReceived(), c.made) << c.sent;
    }
    r.dev().Receive("LEV", false, TimePoint{});  // no message complete yet
    EXPECT_EQ(r.dev().LastReceived(), "");
}

}  // namespace
}  // namespace gpsim
