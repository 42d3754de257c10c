// The bus model driven directly, without sockets: addressing, data both
// ways, the errors a request ends with, staged transfers, delimiters, serial
// poll and SRQ, notification, remote/local state and the register file.
#include "bus.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bench_loader.h"

namespace gpsim {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so the address list, timeout, delimiters and
// queued answers start fresh every time. The helpers send one request through bus_.Run and wait
// for its outcome; session_ stands for the calling connection, while addresses and settings live
// in the bus and hold for other sessions too.
class BusTest : public ::testing::Test {
   protected:
    BusTest() : bench_(LoadBench(SIM_FIXTURES "/test-bench.yaml")), bus_(bench_, 99) {}

    // Builds the 16-byte address record: one byte per address with the flag or-ed in, then the end
    // mark 0x28, then zeros. {3, 12} becomes 83 8C 28 00 ... as a list of listeners; with flag
    // 0x00 it becomes 03 0C 28 00 ..., the form used for a serial poll. Give at most 15 addresses,
    // since the end mark also needs a place in the array.
    Outcome List(std::vector<int> addresses, uint8_t flag = 0x80) {
        std::array<uint8_t, 16> r{};
        size_t i = 0;
        for (int a : addresses) r[i++] = static_cast<uint8_t>(a | flag);
        r[i] = 0x28;
        return bus_.Run(bus_.SetAddressList(r));
    }
    Outcome Write(const std::string& text, WriteKind kind = WriteKind::Text) {
        return bus_.Run(bus_.Write(text, kind, session_));
    }
    Outcome Read(uint32_t size = 100, ReadKind kind = ReadKind::Addressed) {
        return bus_.Run(bus_.Read(kind, size, session_));
    }
    // Replaces the address list with this one device and leaves it so, which is why tests can
    // follow a Query with a bare Read or Write to the same device. The outcomes of List and Write
    // are dropped; a failure there shows only through what the read returns.
    Outcome Query(int address, const std::string& text) {
        List({address});
        Write(text);
        return Read();
    }
    // The count arrives low byte first, and only its lower 16 bits are put together here: the
    // bytes 06 00 give 6. The data must hold at least two bytes.
    uint32_t Count() {
        auto o = bus_.Run(bus_.GetCount(session_));
        return static_cast<uint8_t>(o.data.str()[0]) | (static_cast<uint8_t>(o.data.str()[1]) << 8);
    }
    // Looks at the bus state directly instead of through a request. The address must belong to a
    // device on the bench, because the result of Find is dereferenced unchecked.
    RemoteState Remote(int address) {
        return bus_.Inspect([address](BusState& s) { return s.Find(address)->remote; });
    }

    // Members are constructed in the order they are declared, and bus_ is built from bench_, so
    // bench_ has to stay first.
    Bench bench_;
    Bus bus_;
    Session session_;
};

TEST_F(BusTest, AddressListRecordIsChecked) {
    EXPECT_EQ(List({3, 12}).error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(bus_.Inspect([](BusState& s) { return s.DescribeList(); }), "[3,12]");
    // Three records that must be refused: sixteen addresses with no 0x28 at all, an end mark
    // followed by 0x01 instead of zero, and an end mark in the very last byte.
    std::array<uint8_t, 16> no_end{};
    no_end.fill(0x83);
    std::array<uint8_t, 16> no_nul{0x83, 0x28, 0x01};
    std::array<uint8_t, 16> full{};
    full.fill(0x81);
    full[15] = 0x28;  // 15 addresses: no room for the NUL
    for (const auto& bad : {no_end, no_nul, full})
        EXPECT_EQ(bus_.Run(bus_.SetAddressList(bad)).error, gpcard::driver_error::kInvalidParameter);
    EXPECT_EQ(bus_.Inspect([](BusState& s) { return s.DescribeList(); }), "[3,12]");  // kept
    // An empty list is valid: the record starts with the end mark, and it clears the addresses
    // held before.
    EXPECT_EQ(List({}).error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(bus_.Inspect([](BusState& s) { return s.DescribeList(); }), "[]");
}

TEST_F(BusTest, QueryRoundTripAndCount) {
    auto o = Query(3, "ID?");
    EXPECT_EQ(o.error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(o.data, "METER\n");
    EXPECT_EQ(Count(), 6u);
    // Nine characters go out, and the count becomes 9: it is replaced by each transfer, not added
    // to the 6 of the read before.
    Write("LEVEL 2.5");
    EXPECT_EQ(Count(), 9u);  // a write counts what it sent
    EXPECT_EQ(Read().data, "OK\n");
}

TEST_F(BusTest, MissingDevicesAndListenersAreNotReady) {
    List({});
    EXPECT_EQ(Write("ID?").error, gpcard::driver_error::kNotReady);
    EXPECT_EQ(Read().error, gpcard::driver_error::kNotReady);
    EXPECT_EQ(bus_.Run(bus_.Trigger(false)).error, gpcard::driver_error::kNotReady);
    EXPECT_EQ(bus_.Run(bus_.TransferInit(session_)).error, gpcard::driver_error::kNotReady);
    List({3, 5});
    EXPECT_EQ(Write("ID?").error, gpcard::driver_error::kNotReady);  // 5 has no device: nobody gets the text
    // Device 3 exists and would have answered ID?, so an empty output queue shows that the text
    // was held back from it too.
    EXPECT_FALSE(bus_.Inspect([](BusState& s) { return s.Find(3)->instrument.HasOutput(); }));
    EXPECT_EQ(bus_.Run(bus_.GoToLocal()).error, gpcard::driver_error::kNotReady);
    List({3}, 0x00);  // a poll list names no listener
    EXPECT_EQ(Write("ID?").error, gpcard::driver_error::kNotReady);
    // One address that cannot be polled fails the whole poll, although device 3 is there to
    // answer.
    List({3, 30}, 0x00);
    EXPECT_EQ(bus_.Run(bus_.SerialPoll()).error, gpcard::driver_error::kNotReady);
}

TEST_F(BusTest, ReadFromSilentDeviceTimesOut) {
    bus_.Run(bus_.SetTimeout(100));
    // Taken before the query is sent, so the measured span covers the whole wait and cannot come
    // out shorter than the 100 ms timeout.
    const auto start = Clock::now();
    auto o = Query(4, "ID?");
    EXPECT_EQ(o.error, gpcard::driver_error::kIoDevice);
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_EQ(Count(), 0u);
}

TEST_F(BusTest, WaitingReadIsAnsweredWhenTheDeviceTalks) {
    bus_.Run(bus_.SetTimeout(0));  // no limit
    List({3});
    // Start makes the first attempt on this thread and returns false when the request has to wait;
    // Finish then blocks until it is done. Starting before the write guarantees that the read
    // comes first, and the sleep gives the other thread time to block in Finish. The write comes
    // from another session, yet reaches device 3 through the same address list.
    auto read = bus_.Read(ReadKind::Addressed, 100, session_);
    EXPECT_FALSE(bus_.Start(*read));  // nothing to say yet: the request waits
    auto result = std::async(std::launch::async, [&] { return bus_.Finish(*read); });
    std::this_thread::sleep_for(20ms);
    Session other;
    bus_.Run(bus_.Write("ID?", WriteKind::Text, other));
    auto o = result.get();
    EXPECT_EQ(o.error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(o.data, "METER\n");
}

TEST_F(BusTest, DelayedResponseArrivesWithinTheTimeout) {
    bus_.Run(bus_.SetTimeout(1000));
    auto o = Query(9, "ID?");
    EXPECT_EQ(o.error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(o.data, "SLOW\n");
    // Device 9 takes longer than 50 ms but less than a second to answer. Running out of time ends
    // the read, not the answer, which the next read still collects.
    bus_.Run(bus_.SetTimeout(50));
    o = Query(9, "ID?");
    EXPECT_EQ(o.error, gpcard::driver_error::kIoDevice);
    bus_.Run(bus_.SetTimeout(1000));
    EXPECT_EQ(Read().data, "SLOW\n");  // still queued after the timeout
}

TEST_F(BusTest, FullBufferBeforeTheEnd) {
    List({3});
    // The answer is 21 bytes with its LF. An addressed read into 8 bytes fails and takes none of
    // them, while a transfer takes the first 8 and leaves 13, which ReadReset has to drop before
    // the next query can read its own answer.
    Write("LONG?");
    auto o = Read(8);
    EXPECT_EQ(o.error, gpcard::driver_error::kInsufficientBuffer);
    EXPECT_EQ(o.data, "");  // nothing is taken
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(Read().data, "0123456789ABCDEFGHIJ\n");  // the whole message is still there
    Write("LONG?");
    o = Read(8, ReadKind::Transfer);
    EXPECT_EQ(o.error, gpcard::driver_error::kSuccess);  // a transfer that fills its buffer is no error
    EXPECT_EQ(o.data, "01234567");
    EXPECT_EQ(Count(), 8u);
    bus_.Run(bus_.ReadReset(session_));  // drops the rest
    EXPECT_EQ(Query(3, "ID?").data, "METER\n");
    o = Query(3, "ID?");
    // The query has already read its answer, so nothing is queued; a read of zero bytes succeeds
    // all the same.
    EXPECT_EQ(Read(0).error, gpcard::driver_error::kSuccess);
}

TEST_F(BusTest, StagedTransferInPieces) {
    List({12});
    Write("WAV?");
    EXPECT_EQ(bus_.Run(bus_.TransferInit(session_)).error, gpcard::driver_error::kSuccess);
    std::string all;
    std::vector<size_t> sizes;
    // The answer is 10 bytes: the header #16, six data bytes and the LF. Pieces of 4 therefore
    // come as 4, 4 and 2. The transfer stays open after the end and gives an empty piece with
    // success, until TransferEnd closes it.
    for (int i = 0; i < 4; ++i) {
        auto o = Read(4, ReadKind::TransferNext);
        ASSERT_EQ(o.error, gpcard::driver_error::kSuccess);
        sizes.push_back(o.data.size());
        all += o.data.str();
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2, 0}));  // the end came in the third piece
    EXPECT_EQ(all, std::string("#16\x05\x05\x05\x05\x05\x05\n"));
    EXPECT_EQ(bus_.Run(bus_.TransferEnd(session_)).error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(Read(4, ReadKind::TransferNext).error, gpcard::driver_error::kNotReady);  // none open

    Write("WAV?");
    bus_.Run(bus_.TransferInit(session_));
    Read(4, ReadKind::TransferNext);
    // Interface clear closes a staged transfer that still has data to give, so the next piece is
    // refused just as if none had been opened.
    bus_.Run(bus_.InterfaceClear());
    EXPECT_EQ(Read(4, ReadKind::TransferNext).error, gpcard::driver_error::kNotReady);
}

TEST_F(BusTest, StagedTransferStateIsPerConnection) {
    Session other;
    List({12});
    Write("WAV?");
    bus_.Run(bus_.TransferInit(session_));
    // The other session has opened no transfer and is refused, although the device has data ready.
    // Its attempt takes nothing: the owner's first piece still starts at the # of the header.
    EXPECT_EQ(bus_.Run(bus_.Read(ReadKind::TransferNext, 4, other)).error, gpcard::driver_error::kNotReady);
    EXPECT_EQ(Read(4, ReadKind::TransferNext).data, "#16\x05");
}

TEST_F(BusTest, DeviceWithoutEoiEndsOnlyAtTheReadDelimiter) {
    bus_.Run(bus_.SetTimeout(100));
    auto o = Query(6, "ID?");
    EXPECT_EQ(o.error, gpcard::driver_error::kIoDevice);  // no EOI, no delimiter: the read runs out of time
    EXPECT_EQ(o.data, "NOEOI\n");                         // what moved before the time ran out
    EXPECT_EQ(Count(), 6u);
    // Through several messages without EOI, and undone whole when the buffer
    // turns out too small.
    bus_.Run(bus_.SetDelimiters(0, 2));
    List({6});
    Write("ID?");
    Write("ID?");
    bus_.Run(bus_.SetDelimiters(0, 0));
    bus_.Run(bus_.SetTimeout(1000));
    // Two messages of 6 bytes are queued. With no delimiter and no EOI the read runs through the
    // first and fills its 10 bytes inside the second. Both must be put back whole, which the next
    // two reads confirm.
    EXPECT_EQ(Read(10).error, gpcard::driver_error::kInsufficientBuffer);
    bus_.Run(bus_.SetDelimiters(0, 2));
    EXPECT_EQ(Read(10).data, "NOEOI\n");
    EXPECT_EQ(Read(10).data, "NOEOI\n");
    o = Query(6, "ID?");
    EXPECT_EQ(o.error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(o.data, "NOEOI\n");
    // A transfer is binary: it ends when its buffer is full.
    List({6});
    // The header #15 and the five letters make exactly 8 bytes, so the buffer is full without any
    // EOI or delimiter having been seen.
    Write("BLOCK?");
    o = Read(8, ReadKind::Transfer);
    EXPECT_EQ(o.error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(o.data, "#15HELLO");
}

TEST_F(BusTest, DelimitersOnBothSides) {
    bus_.Run(bus_.SetTimeout(100));
    bus_.Run(bus_.SetDelimiters(1, 0));  // CR LF after the text: the CR is white space before the LF
    EXPECT_EQ(Query(3, "ID?").data, "METER\n");
    bus_.Run(bus_.SetDelimiters(2, 2));  // LF: the device's own terminator
    EXPECT_EQ(Query(3, "ERR?").data, "0,none\n");
    EXPECT_EQ(Query(3, "ID?").data, "METER\n");
    Write("TWO?");
    EXPECT_EQ(Read().data, "A\n");  // the read delimiter ends a read inside a message
    EXPECT_EQ(Read().data, "B\n");
    Write("TWO?");
    EXPECT_EQ(Read(100, ReadKind::Binary).data, "A\nB\n");  // READ_2 ends at EOI only
    // The first argument is the delimiter for writes, the second the one for reads. Codes run from
    // 0 to 3 (none, CR LF, LF, CR), and a code beyond that is refused on either side.
    EXPECT_EQ(bus_.Run(bus_.SetDelimiters(4, 0)).error, gpcard::driver_error::kInvalidParameter);
    EXPECT_EQ(bus_.Run(bus_.SetDelimiters(0, 9)).error, gpcard::driver_error::kInvalidParameter);
}

// A read takes a message in one piece and looks for its delimiter in what
// it took: a two-byte delimiter split between two messages without EOI, or
// in the middle of one, ends the read right after it, and the rest stays.
TEST(BusDelimiterTest, ATwoByteDelimiterEndsTheReadAcrossMessages) {
    // The device ends each answer with CR and never signals EOI, so after the three queries the
    // queue holds "12\r", "\n34\r" and "5\r\n6\r". Neither CR LF lies at the end of a message: one
    // is split over two of them, the other sits inside the third.
    Bench bench = LoadBenchText(R"(spec: "1.1"
devices:
  split:
    eom:
      GPIB INSTR: {q: "\n", r: "\r"}
    dialogues:
      - {q: "A?", r: "12"}
      - {q: "B?", r: "\n34"}
      - {q: "C?", r: "5\r\n6"}
    gpib:
      eoi: false
resources:
  GPIB0::8::INSTR: {device: split}
)",
                                "split.yaml");
    Bus bus(bench, 1);
    Session session;
    std::array<uint8_t, 16> list{0x88, 0x28};
    ASSERT_EQ(bus.Run(bus.SetAddressList(list)).error, gpcard::driver_error::kSuccess);
    bus.Run(bus.SetTimeout(100));
    for (const char* query : {"A?", "B?", "C?"})
        ASSERT_EQ(bus.Run(bus.Write(query, WriteKind::Text, session)).error, gpcard::driver_error::kSuccess);
    bus.Run(bus.SetDelimiters(0, 1));  // CR LF
    auto read = [&](uint32_t size) { return bus.Run(bus.Read(ReadKind::Addressed, size, session)); };
    EXPECT_EQ(read(100).data, "12\r\n");  // "12\r", then the "\n" of "\n34\r"
    // Starts with the "34\r" that the first read left. That CR is followed by "5", not LF, so the
    // read goes on into the third message and stops after its CR LF, leaving "6\r".
    EXPECT_EQ(read(100).data, "34\r5\r\n");
    bus.Run(bus.SetDelimiters(0, 3));  // CR
    EXPECT_EQ(read(100).data, "6\r");
    EXPECT_EQ(read(100).error, gpcard::driver_error::kIoDevice);  // nothing left
}

TEST_F(BusTest, RawTransfersCarryTheBytesExactly) {
    List({3});
    EXPECT_EQ(Write("I", WriteKind::RawUnterminated).error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(Write("D", WriteKind::RawUnterminated).error, gpcard::driver_error::kSuccess);
    EXPECT_FALSE(bus_.Inspect([](BusState& s) { return s.Find(3)->instrument.HasOutput(); }));  // no end yet
    Write("?", WriteKind::Raw);  // EOI with the last byte ends the message
    EXPECT_EQ(Read().data, "METER\n");
    // One transfer holds two messages, each ended by its LF, and the instrument answers them
    // separately.
    Write(std::string("ID?\nID?\n", 8), WriteKind::Raw);
    EXPECT_EQ(Read().data, "METER\n");
    EXPECT_EQ(Read().data, "METER\n");
    List({12});
    Write("BIN?");
    // The length is given because the data starts with a NUL, which would otherwise end the
    // literal. The 0x0A in second place is data and must not end the read.
    EXPECT_EQ(Read(100, ReadKind::Binary).data, std::string("\x00\x0a\xff\n", 4));
}

TEST_F(BusTest, UnaddressedReadAndBusWriteUseTheListHeld) {
    List({3});
    // Neither call names an address, so both must find device 3 through the list set just before.
    EXPECT_EQ(Write("ID?", WriteKind::BusText).error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(Read(100, ReadKind::Unaddressed).data, "METER\n");
}

TEST_F(BusTest, SerialPollInListOrderClearsRequest) {
    List({3});
    // Mask 16 is bit 4 of the status byte, message available, so the unread answer to ID? raises
    // SRQ.
    Write("*SRE 16");
    Write("ID?");
    EXPECT_TRUE(bus_.Inspect([](BusState& s) { return s.SrqAsserted(); }));
    List({12, 3, 9}, 0x00);
    auto o = bus_.Run(bus_.SerialPoll());
    ASSERT_EQ(o.error, gpcard::driver_error::kSuccess);
    // One status byte per device, in list order 12, 3, 9. Device 3 gives 0x50: 0x40 for requesting
    // service plus 0x10 for the waiting answer. The poll clears the 0x40 and releases SRQ; the
    // answer is still unread, so the second poll gives 0x10.
    EXPECT_EQ(o.data, std::string("\x00\x50\x00", 3));
    EXPECT_FALSE(bus_.Inspect([](BusState& s) { return s.SrqAsserted(); }));
    EXPECT_EQ(bus_.Run(bus_.SerialPoll()).data, std::string("\x00\x10\x00", 3));
    EXPECT_EQ(bus_.Run(bus_.WaitSrq(0, false)).error, gpcard::driver_error::kIoDevice);  // 0: look once
}

TEST_F(BusTest, WaitForServiceRequest) {
    List({3});
    Write("*SRE 16");
    // Timed from before the trigger, so that a slow start of the wait cannot
    // make it look short: the reading, and the SRQ, come 30 ms after the trigger.
    const auto start = Clock::now();
    bus_.Run(bus_.Trigger(false));
    EXPECT_EQ(bus_.Run(bus_.WaitSrq(2000, false)).error, gpcard::driver_error::kSuccess);
    EXPECT_GE(Clock::now() - start, 30ms);
    // Once the reading is taken no other is due, so the second wait runs out after 50 ms.
    Read();
    EXPECT_EQ(bus_.Run(bus_.WaitSrq(50, true)).error, gpcard::driver_error::kIoDevice);
}

TEST_F(BusTest, NotifyWaitIsHeldUntilNotificationIsTurnedOff) {
    auto wait = bus_.NotifyWait();
    EXPECT_FALSE(bus_.Start(*wait));
    auto result = std::async(std::launch::async, [&] { return bus_.Finish(*wait); });
    EXPECT_EQ(result.wait_for(30ms), std::future_status::timeout);
    bus_.Run(bus_.NotifyOn());  // on, but no SRQ: still held
    EXPECT_EQ(result.wait_for(30ms), std::future_status::timeout);
    bus_.Run(bus_.NotifyOff());
    auto o = result.get();
    EXPECT_EQ(o.error, gpcard::driver_error::kSuccess);
    // The result is a 32-bit number, low byte first: 4 when notification is turned off, 1 when a
    // service request arrives.
    EXPECT_EQ(o.data, std::string("\x04\x00\x00\x00", 4));
}

TEST_F(BusTest, NotifyWaitAnswersOneOnServiceRequest) {
    List({3});
    Write("*SRE 16");
    // The wait is started before notification is on and before the query, so the SRQ finds it
    // already pending. Another session causes the SRQ, which shows that the wait is not tied to
    // one connection.
    auto wait = bus_.NotifyWait();
    EXPECT_FALSE(bus_.Start(*wait));
    auto result = std::async(std::launch::async, [&] { return bus_.Finish(*wait); });
    bus_.Run(bus_.NotifyOn());
    Session other;
    bus_.Run(bus_.Write("ID?", WriteKind::Text, other));
    auto o = result.get();
    EXPECT_EQ(o.data, std::string("\x01\x00\x00\x00", 4));
}

TEST_F(BusTest, RemoteLocalAndLockout) {
    List({3});
    Write("ID?");
    EXPECT_EQ(Remote(3), RemoteState::Local);  // REN not asserted
    bus_.Run(bus_.RemoteEnable());
    Write("ID?");
    EXPECT_EQ(Remote(3), RemoteState::Remote);
    EXPECT_EQ(Remote(12), RemoteState::Local);  // never addressed
    // Lockout reaches every device, addressed or not: 3 goes from remote to remote with lockout,
    // 12 from local to local with lockout. Go to local then moves only the addressed 3 and keeps
    // its lockout, so the next write brings it back to remote with lockout. Init clears both.
    bus_.Run(bus_.LocalLockout());
    EXPECT_EQ(Remote(3), RemoteState::RemoteLockout);
    EXPECT_EQ(Remote(12), RemoteState::LocalLockout);
    bus_.Run(bus_.GoToLocal());
    EXPECT_EQ(Remote(3), RemoteState::LocalLockout);
    Write("ID?");
    EXPECT_EQ(Remote(3), RemoteState::RemoteLockout);
    bus_.Run(bus_.Init(21));
    EXPECT_EQ(Remote(3), RemoteState::Local);
    // Init also sets the card's own address: 21 is 0x15, returned as four bytes, low byte first.
    EXPECT_EQ(bus_.Run(bus_.GetMyAddress()).data, std::string("\x15\x00\x00\x00", 4));
}

TEST_F(BusTest, RegisterFile) {
    auto res = bus_.Run(bus_.GetResource());
    ASSERT_EQ(res.data.size(), 16u);
    // The record starts with the base port, low byte first: E0 02 is 0x2E0. The register file
    // covers 0x2E0 to 0x2EF.
    EXPECT_EQ(res.data.str().substr(0, 2), "\xE0\x02");
    EXPECT_EQ(res.data.str().substr(12, 2), std::string("\x0B\x00", 2));
    EXPECT_EQ(bus_.Run(bus_.OutPort(0x2E1, 0x41, 1)).error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(bus_.Run(bus_.InPort(0x2E1, 1)).data, "\x41");
    bus_.Run(bus_.OutPort(0x2E8, 0xBEEF, 2));
    EXPECT_EQ(bus_.Run(bus_.InPort(0x2E8, 2)).data, "\xEF\xBE");
    // The port just below the range, the one just above it, a two-byte access whose second byte
    // would fall on 0x2F0, and port 0. Reads and writes must refuse them alike.
    for (auto [port, width] : {std::pair{0x2DF, 1}, {0x2F0, 1}, {0x2EF, 2}, {0, 1}}) {
        EXPECT_EQ(bus_.Run(bus_.InPort(static_cast<uint16_t>(port), width)).error,
                  gpcard::driver_error::kInvalidParameter)
            << port;
        EXPECT_EQ(bus_.Run(bus_.OutPort(static_cast<uint16_t>(port), 0, width)).error,
                  gpcard::driver_error::kInvalidParameter)
            << port;
    }
    // Bus lines at offset 2: REN, then go to local through offset 6.
    bus_.Run(bus_.RemoteEnable());
    EXPECT_EQ(bus_.Run(bus_.InPort(0x2E2, 1)).data, "\x02");
    List({3});
    Write("ID?");
    EXPECT_EQ(Remote(3), RemoteState::Remote);
    // This write acts as a command rather than just being stored: it sends the addressed device 3
    // back to local.
    bus_.Run(bus_.OutPort(0x2E6, 0x10, 1));
    EXPECT_EQ(Remote(3), RemoteState::Local);
}

TEST_F(BusTest, DeviceClearAddressedAndToAll) {
    List({3});
    Write("ID?");
    List({12});
    Write("WAV?");
    List({12});
    EXPECT_EQ(bus_.Run(bus_.DeviceClear()).error, gpcard::driver_error::kSuccess);  // SDC to 12 only
    EXPECT_FALSE(bus_.Inspect([](BusState& s) { return s.Find(12)->instrument.HasOutput(); }));
    // The selective clear leaves the meter's unread answer alone; only the clear to all, sent with
    // an empty list, drops it.
    EXPECT_TRUE(bus_.Inspect([](BusState& s) { return s.Find(3)->instrument.HasOutput(); }));
    List({});
    EXPECT_EQ(bus_.Run(bus_.DeviceClear()).error, gpcard::driver_error::kSuccess);  // empty list: DCL
    // The meter's clear action "LEVEL 0" answers OK; its reading is gone.
    List({3});
    EXPECT_EQ(Read().data, "OK\n");
    EXPECT_EQ(Query(3, "LEVEL?").data, "0.00\n");
}

TEST_F(BusTest, TriggerAllReachesEveryDevice) {
    // No address list has been set. Trigger(true) needs none, whereas Trigger(false) with an empty
    // list is not ready. The sleep outlasts the 30 ms the meter takes to produce its reading.
    EXPECT_EQ(bus_.Run(bus_.Trigger(true)).error, gpcard::driver_error::kSuccess);
    std::this_thread::sleep_for(40ms);
    List({3});
    EXPECT_EQ(Read().data, "METER\n");
}

TEST_F(BusTest, SettleDelayMakesWritesWait) {
    bus_.Run(bus_.SetSettleDelay(40));
    List({3});
    auto write = bus_.Write("ID?", WriteKind::Text, session_);
    // With a settle delay the write cannot be completed at the first attempt, even though device 3
    // is listening. Finish waits out the delay and then sends.
    EXPECT_FALSE(bus_.Start(*write));
    EXPECT_EQ(bus_.Finish(*write).error, gpcard::driver_error::kSuccess);
    EXPECT_EQ(Read().data, "METER\n");
}

TEST_F(BusTest, PauseLastsItsTime) {
    const auto start = Clock::now();
    EXPECT_EQ(bus_.Run(bus_.Pause(30)).error, gpcard::driver_error::kSuccess);
    EXPECT_GE(Clock::now() - start, 30ms);
    // A pause of zero is over at the first attempt, so Start returns true and no Finish is needed.
    EXPECT_TRUE(bus_.Start(*bus_.Pause(0)));
}

TEST_F(BusTest, ShutdownAndStopEndWaitsWithAbort) {
    // With no time limit and a silent device, only the stop token can end this read. It ends this
    // one request and leaves the bus working, as the wait started next shows.
    bus_.Run(bus_.SetTimeout(0));
    List({4});
    auto read = bus_.Read(ReadKind::Addressed, 10, session_);
    EXPECT_FALSE(bus_.Start(*read));
    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return bus_.Finish(*read, stop.get_token()); });
    stop.request_stop();
    EXPECT_EQ(stopped.get().error, gpcard::driver_error::kOperationAborted);

    auto wait = bus_.NotifyWait();
    EXPECT_FALSE(bus_.Start(*wait));
    auto held = std::async(std::launch::async, [&] { return bus_.Finish(*wait); });
    // Shutdown ends the requests that are waiting and also refuses later ones, even those that
    // would be answered at once.
    bus_.Shutdown();
    EXPECT_EQ(held.get().error, gpcard::driver_error::kOperationAborted);
    EXPECT_EQ(bus_.Run(bus_.GetResource()).error, gpcard::driver_error::kOperationAborted);
}

}  // namespace
}  // namespace gpsim
