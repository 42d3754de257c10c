// Request dispatch without a socket: every code of the protocol with the
// lengths the library sends, and every fixed record with a wrong length.
#include "dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "bench_loader.h"
#include "protocol.h"

namespace gpsim {
namespace {

using namespace gpcard;

// The protocol's requests written out here, apart from the table the
// dispatcher checks with, so that a wrong entry there fails these tests.
enum class In { None, Exact, Text, Any };
// None means the request must ask for no output, and any other size is an error. Exact accepts one
// size only. Any leaves the size to the caller.
enum class Out { None, Exact, Any };
// Immediate requests complete inside Dispatch. Completing ones may do so too, or else announce
// themselves once as pending and complete later. Held ones wait without any reply, not even a
// pending one.
enum class Reply { Immediate, Completing, Held };
// The two sizes count only where the kind beside them is Exact. Elsewhere they are 0 in the table
// and the tests do not read them as a limit.
struct Expected {
    uint32_t function;  // the n of CTL_CODE(0x8520, n, ...)
    const char* name;
    In input;
    uint32_t input_size;
    Out output;
    uint32_t output_size;
    Reply style;
};
// The order matters in one place: EveryCodeIsAnsweredInItsStyle takes SET_ADDRESS_LIST by its
// index, 11, so a row put in above it shifts that index.
constexpr Expected kExpected[] = {
    {0x800, "GET_RESOURCE", In::None, 0, Out::Exact, 16, Reply::Immediate},
    {0x801, "IN_BYTE", In::Exact, 2, Out::Exact, 1, Reply::Immediate},
    {0x802, "IN_WORD", In::Exact, 2, Out::Exact, 2, Reply::Immediate},
    {0x804, "OUT_BYTE", In::Exact, 4, Out::Exact, 4, Reply::Immediate},
    {0x805, "OUT_WORD", In::Exact, 4, Out::Exact, 4, Reply::Immediate},
    {0x80A, "INIT", In::Exact, 2, Out::None, 0, Reply::Immediate},
    {0x80B, "CLEAR_INTERFACE", In::None, 0, Out::None, 0, Reply::Completing},
    {0x80C, "REMOTE_ENABLE", In::None, 0, Out::None, 0, Reply::Immediate},
    {0x80D, "DEVICE_CLEAR", In::None, 0, Out::None, 0, Reply::Completing},
    {0x80E, "WRITE", In::Text, 0, Out::None, 0, Reply::Completing},
    {0x80F, "GET_MY_ADDRESS", In::None, 0, Out::Exact, 4, Reply::Immediate},
    {0x810, "SET_ADDRESS_LIST", In::Exact, 16, Out::None, 0, Reply::Immediate},
    {0x811, "WAIT", In::Exact, 4, Out::None, 0, Reply::Completing},
    {0x812, "TRIGGER_ALL", In::None, 0, Out::None, 0, Reply::Completing},
    {0x813, "TRIGGER", In::None, 0, Out::None, 0, Reply::Completing},
    {0x814, "WAIT_SRQ", In::Exact, 4, Out::None, 0, Reply::Completing},
    {0x815, "SERIAL_POLL", In::None, 0, Out::Exact, 16, Reply::Completing},
    {0x816, "READ", In::None, 0, Out::Any, 0, Reply::Completing},
    {0x817, "SRQ_NOTIFY_OFF", In::None, 0, Out::None, 0, Reply::Completing},
    {0x818, "SRQ_NOTIFY_ON", In::None, 0, Out::None, 0, Reply::Completing},
    {0x819, "SRQ_NOTIFY_WAIT", In::None, 0, Out::Exact, 4, Reply::Held},
    {0x81A, "GO_TO_LOCAL", In::None, 0, Out::None, 0, Reply::Completing},
    {0x81B, "LOCAL_LOCKOUT", In::None, 0, Out::None, 0, Reply::Completing},
    {0x81C, "WAIT_SRQ_B", In::Exact, 4, Out::None, 0, Reply::Completing},
    {0x81D, "SET_TIMEOUT", In::Exact, 4, Out::None, 0, Reply::Completing},
    {0x81E, "DELAY", In::Exact, 4, Out::None, 0, Reply::Completing},
    {0x81F, "SET_DELAY", In::Exact, 4, Out::None, 0, Reply::Completing},
    {0x820, "GET_COUNT", In::None, 0, Out::Exact, 4, Reply::Immediate},
    {0x821, "SET_DELIMITER", In::Exact, 8, Out::None, 0, Reply::Completing},
    {0x822, "TRANSFER_OUT", In::Any, 0, Out::None, 0, Reply::Completing},
    {0x823, "TRANSFER_IN", In::None, 0, Out::Any, 0, Reply::Completing},
    {0x824, "TRANSFER_IN_INIT", In::None, 0, Out::None, 0, Reply::Completing},
    {0x825, "TRANSFER_IN_NEXT", In::None, 0, Out::Any, 0, Reply::Completing},
    {0x826, "TRANSFER_IN_END", In::None, 0, Out::None, 0, Reply::Completing},
    {0x827, "TRANSFER_OUT_UNT", In::Any, 0, Out::None, 0, Reply::Completing},
    {0x828, "WRITE_BUS", In::Text, 0, Out::None, 0, Reply::Completing},
    {0x829, "SERIAL_POLL_1", In::None, 0, Out::Exact, 16, Reply::Completing},
    {0x82A, "READ_1", In::None, 0, Out::Any, 0, Reply::Completing},
    {0x82B, "READ_2", In::None, 0, Out::Any, 0, Reply::Completing},
    {0x82C, "READ_RESET", In::None, 0, Out::None, 0, Reply::Completing},
};

// A row lost or added by mistake stops the build here. The numbers 0x800 to 0x82C are 45, and five
// of them (0x803 and 0x806 to 0x809) are not requests, which leaves 40.
static_assert(std::size(kExpected) == 40);

// CTL_CODE puts the device type in the upper 16 bits and the function from bit 2 up; access and
// method are 0 here. For 0x810 the shift gives 0x2040 and the code is 0x85202040.
uint32_t CodeOfFunction(uint32_t function) { return 0x85200000u | (function << 2); }
uint32_t CodeOf(const Expected& e) { return CodeOfFunction(e.function); }

// Stands in for a connection and keeps what the dispatcher replies, so that a test can check which
// replies came and how many.
struct Recorder : ReplySink {
    struct Done {
        uint32_t id, error;
        std::string data;
    };
    std::vector<uint32_t> pending;
    std::vector<Done> completed;
    // Not set by the sink itself: the tests store what Dispatch returned. It is empty when the
    // request needs no wait; otherwise it holds the bus operation and the finish call that sends
    // the late reply.
    std::optional<WaitingRequest> waiting;
    void Pending(uint32_t id) override { pending.push_back(id); }
    void Completed(uint32_t id, uint32_t error, Bytes data) override { completed.push_back({id, error, data.str()}); }
};

// GoogleTest builds a new fixture for each test, so the address list, the notification state and
// the count of foreign uses do not carry over from one test to the next. Within a test they do.
class DispatcherTest : public ::testing::Test {
   protected:
    DispatcherTest()
        : bench_(LoadBench(SIM_FIXTURES "/test-bench.yaml")), bus_(bench_, 1), dispatcher_(bus_, nullptr) {}

    // A request as the library builds it for the code.
    static Request Valid(const Expected& info) {
        Request r;
        r.id = 1;
        r.code = CodeOf(info);
        switch (info.input) {
            case In::None:
                break;
            case In::Exact:
                // Zeros are enough where only the length matters; the requests whose contents
                // matter are overwritten below.
                r.input.assign(info.input_size, '\0');
                break;
            case In::Text:
                // The length is given because a string built from the literal alone would end
                // before the NUL, and a text input has to include it.
                r.input = std::string("ID?\0", 4);
                break;
            case In::Any:
                r.input = "ID?";
                break;
        }
        // 3 + 13 bytes make the 16 that the table demands. The explicit length 3 keeps the zero
        // byte in the literal.
        if (r.code == IOCTL_GP_SET_ADDRESS_LIST) r.input = std::string("\x83\x28\x00", 3) + std::string(13, '\0');
        // Immediate requests have to succeed in the style test, so these get a filled record in
        // place of the zeros. The two-byte literal has no NUL and needs no length; the four-byte
        // one below ends in zeros and does.
        if (r.code == IOCTL_GP_IN_BYTE || r.code == IOCTL_GP_IN_WORD) r.input = "\xE0\x02";
        if (r.code == IOCTL_GP_OUT_BYTE || r.code == IOCTL_GP_OUT_WORD) r.input = std::string("\xE1\x02\x00\x00", 4);
        // An exact size comes from the table, a free one is set to 64, and a request without
        // output asks for 0.
        r.output_size = info.output == Out::Exact ? info.output_size : info.output == Out::Any ? 64 : 0;
        return r;
    }
    // The recorder is kept by the test: a waiting request replies into it.
    std::unique_ptr<Recorder> Dispatch(Request r) {
        // On the heap, so that its address stays the same when the pointer is returned: finish may
        // write into it long after this call.
        auto rec = std::make_unique<Recorder>();
        // Replies can reach the recorder during the call, before waiting is assigned. The
        // connection is always 1 here; a test that needs another calls the dispatcher itself.
        rec->waiting = dispatcher_.Dispatch(std::move(r), 1, session_, *rec);
        return rec;
    }

    // Members are built in this order, and each takes a reference to the one before: the bus needs
    // the bench, the dispatcher the bus. Reordering them would hand out objects not yet
    // constructed.
    Bench bench_;
    Bus bus_;
    Dispatcher dispatcher_;
    Session session_;
};

TEST_F(DispatcherTest, EveryCodeIsAnsweredInItsStyle) {
    // Found by position, so the assertion below guards against a table whose rows have moved.
    const Expected& list = kExpected[11];
    ASSERT_EQ(CodeOf(list), IOCTL_GP_SET_ADDRESS_LIST);
    for (const Expected& expected : kExpected) {
        const Expected* info = &expected;
        // The list is set afresh so that addressed requests have their device.
        Dispatch(Valid(list));
        Request r = Valid(*info);
        const uint32_t out_size = r.output_size;
        auto holder = Dispatch(r);
        Recorder& rec = *holder;
        SCOPED_TRACE(info->name);
        if (info->style == Reply::Immediate) {
            EXPECT_TRUE(rec.pending.empty());
            EXPECT_FALSE(rec.waiting);
            // ASSERT rather than EXPECT, because the next line reads element 0 and an empty vector
            // must end the test first.
            ASSERT_EQ(rec.completed.size(), 1u);
            EXPECT_EQ(rec.completed[0].error, gpcard::driver_error::kSuccess);
        }
        if (info->style == Reply::Held) {
            EXPECT_TRUE(rec.pending.empty());  // no reply at all
            EXPECT_TRUE(rec.completed.empty());
            ASSERT_TRUE(rec.waiting);
            // Continue gives an empty result as long as the operation has to wait on.
            EXPECT_FALSE(bus_.Continue(*rec.waiting->op)) << "held until notification goes off";
            // Switching notification off is what releases the held wait. The next Continue then
            // yields its outcome, and finish turns that into the single completed reply, a
            // little-endian 4 in four bytes.
            bus_.Run(bus_.NotifyOff());
            auto outcome = bus_.Continue(*rec.waiting->op);
            ASSERT_TRUE(outcome);
            rec.waiting->finish(std::move(*outcome));
            ASSERT_EQ(rec.completed.size(), 1u);
            EXPECT_EQ(rec.completed[0].data, std::string("\x04\x00\x00\x00", 4));
        }
        // A completing request that was done within Dispatch skips this block and is checked only
        // by the loop at the end. One that still waits must have said so exactly once.
        if (info->style == Reply::Completing && rec.completed.empty()) {
            EXPECT_EQ(rec.pending.size(), 1u);
            ASSERT_TRUE(rec.waiting);
            // Finishing by hand with an error shows that a request cut off in its wait still gets
            // one completed reply.
            rec.waiting->finish(
                Outcome::Fail(gpcard::driver_error::kOperationAborted, "connection closed"));  // ends the wait
            ASSERT_EQ(rec.completed.size(), 1u);
        }
        // Holds for all three styles: a reply fits the output size the request gave, and an error
        // carries no data.
        for (const auto& c : rec.completed) {
            EXPECT_LE(c.data.size(), out_size);
            if (c.error) {
                EXPECT_TRUE(c.data.empty());
            }
        }
    }
}

// Each bad request is a valid one with a single length changed, so a refusal can only come from
// that length. IN_WORD, for example, gives four: inputs of 1 and 3 bytes, and outputs of 1 and 3.
TEST_F(DispatcherTest, WrongLengthsAreInvalidParameters) {
    for (const Expected& expected : kExpected) {
        const Expected* info = &expected;
        SCOPED_TRACE(info->name);
        std::vector<Request> bad;
        Request r = Valid(*info);
        if (info->input == In::Exact) {
            Request shorter = r;
            shorter.input.pop_back();
            Request longer = r;
            longer.input += '\0';
            bad.push_back(shorter);
            bad.push_back(longer);
        }
        if (info->input == In::None) {
            Request with_input = r;
            with_input.input = "x";
            bad.push_back(with_input);
        }
        if (info->input == In::Text) {
            Request no_nul = r;
            no_nul.input = "ID?";
            bad.push_back(no_nul);
        }
        if (info->output == Out::Exact) {
            Request smaller = r, larger = r;
            // An exact output size is at least 1 in the table, so the unsigned subtraction cannot
            // wrap; IN_BYTE goes from 1 to 0.
            smaller.output_size -= 1;
            larger.output_size += 1;
            bad.push_back(smaller);
            bad.push_back(larger);
        }
        if (info->output == Out::None) {
            Request with_output = r;
            with_output.output_size = 4;
            bad.push_back(with_output);
        }
        for (const auto& b : bad) {
            auto rec = Dispatch(b);
            // No valid address list is set in this test, so addressed requests too must be refused
            // for their length, at once and without a pending reply.
            ASSERT_EQ(rec->completed.size(), 1u);
            EXPECT_EQ(rec->completed[0].error, gpcard::driver_error::kInvalidParameter);
            EXPECT_TRUE(rec->pending.empty());
        }
    }
}

TEST_F(DispatcherTest, UnknownCodesAreInvalidFunctions) {
    uint32_t first = kExpected[0].function, last = first;
    for (const Expected& e : kExpected) {
        first = std::min(first, e.function);
        last = std::max(last, e.function);
    }
    // WRITE with its lowest bit set has a known function number but another transfer method, so
    // the whole code has to match. The last two lie just outside the table, at 0x7FF and 0x82D.
    std::vector<uint32_t> unknown = {0u, 0xFFFFFFFFu, IOCTL_GP_WRITE | 1u, CodeOfFunction(first - 1),
                                     CodeOfFunction(last + 1)};
    // Every function number in the protocol's range that is not one of its requests.
    for (uint32_t fn = first; fn <= last; ++fn) {
        // Finds the gaps 0x803 and 0x806 to 0x809, which makes ten unknown codes in all.
        bool known = false;
        for (const Expected& e : kExpected) known = known || e.function == fn;
        if (!known) unknown.push_back(CodeOfFunction(fn));
    }
    for (uint32_t code : unknown) {
        Request r;
        r.code = code;
        auto rec = Dispatch(r);
        ASSERT_EQ(rec->completed.size(), 1u);
        EXPECT_EQ(rec->completed[0].error, gpcard::driver_error::kInvalidFunction) << std::hex << code;
    }
}

// The card keeps one address list: an addressed request from a connection
// that did not set it is counted (and traced), one from the setter is not.
TEST_F(DispatcherTest, AddressedRequestsOnAnotherConnectionsListAreCounted) {
    const Expected* list = nullptr;
    const Expected* trigger = nullptr;
    for (const Expected& e : kExpected) {
        if (e.function == 0x810) list = &e;
        if (e.function == 0x813) trigger = &e;
    }
    ASSERT_TRUE(list && trigger);
    struct Step {
        const Expected* request;
        int connection;
        uint64_t counted;
    };
    // The count adds up over the steps. A trigger before any list is not counted. Connection 1
    // then sets the list, so the trigger from 2 makes it 1. When 2 sets the list it becomes the
    // setter, and the last trigger, from 1, makes it 2.
    const Step steps[] = {{trigger, 1, 0}, {list, 1, 0},    {trigger, 1, 0}, {trigger, 2, 1},
                          {list, 2, 1},    {trigger, 2, 1}, {trigger, 1, 2}};
    for (const Step& step : steps) {
        Recorder rec;
        rec.waiting = dispatcher_.Dispatch(Valid(*step.request), step.connection, session_, rec);
        EXPECT_EQ(dispatcher_.foreign_list_uses(), step.counted) << step.request->name << " on " << step.connection;
    }
}

TEST(TraceFormat, DecodedLine) {
    EXPECT_EQ(ShowBytes("*IDN?\r\n"), "\"*IDN?\\r\\n\"");
    EXPECT_EQ(ShowBytes("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
    // One byte that is not printable turns the whole text to hex, the readable "#14" included. The
    // length 6 keeps the zero byte in the input.
    EXPECT_EQ(ShowBytes(std::string("#14\x00\x01\xFF", 6)), "hex 23 31 34 00 01 FF");
    // The second argument limits the bytes shown; the total length is still given.
    EXPECT_EQ(ShowBytes("abcdef", 3), "\"abc\"... (6 bytes)");
    TraceEntry e;
    e.connection = 2;
    e.id = 17;
    e.name = "READ";
    e.address_list = "[22]";
    e.payload = "size 100";
    e.error = gpcard::driver_error::kIoDevice;
    e.note = "from 22, timeout after 0 bytes";
    const TimePoint origin{};
    // Times are printed in seconds since the origin, so 1500 ms reads 1.500000. The figure at the
    // end of the line is finished less arrived, 250 ms.
    e.arrived = origin + std::chrono::milliseconds(1500);
    e.finished = e.arrived + std::chrono::milliseconds(250);
    EXPECT_EQ(Trace::Format(e, origin),
              "  1.500000 c2#17 READ [22] size 100 -> ERROR_IO_DEVICE (from 22, timeout after 0 bytes) 250.0 ms");
    // A code without a known name is printed as its number.
    e.error = 31;
    EXPECT_NE(Trace::Format(e, origin).find("-> ERROR 31 "), std::string::npos);
}

}  // namespace
}  // namespace gpsim
