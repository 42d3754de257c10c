// IEEE 488.2's message exchange through the library: a new message discards
// an unread response (Query INTERRUPTED, -410), and a read with nothing to
// send finds Query UNTERMINATED (-420).  Each is a query error: QYE (4) in
// the event status register and its text in the queue.  DEADLOCKED (-430)
// takes 128 MiB of responses: sim/tests/instrument_test.cpp has it.
#include "card_answers.h"
#include "default_bench.h"

namespace gpcard::integration {
namespace {

class MessageExchangeTest : public DefaultBenchTest {
   protected:
    // The device's error queue and ESR, read after the exchange under test.
    void ExpectQueryError(const char* address, const std::string& error) {
        EXPECT_EQ(Query(address, ErrorQuery(address)), error + "\n");
        EXPECT_EQ(Query(address, ErrorQuery(address)), "+0,\"No error\"\n") << "one error";
        EXPECT_EQ(Query(address, "*ESR?"), "4\n") << "QYE";
    }
    static const char* ErrorQuery(const char* address) {
        return std::string(address) == kSupply ? "SYST:ERR?" : ":SYST:ERR?";
    }
};

TEST_F(MessageExchangeTest, ANewQueryDiscardsAPartlyReadResponse) {
    ASSERT_EQ(gp.gp_wrt(kDigitizer, ":WAV:DATA?"), 0);
    std::string start(10, '\0');
    ASSERT_EQ(gp.gp_tfrin(kDigitizer, 10, start.data()), GPCARD_BUFFER_FULL);
    EXPECT_EQ(start.substr(0, 2), "#4") << "the block had begun";
    EXPECT_EQ(Query(kDigitizer, "*IDN?"), "GPCARD,DIG-2000,SIM00007,1.0\n") << "not the rest of the block";
    ExpectQueryError(kDigitizer, "-410,\"Query INTERRUPTED\"");
}

TEST_F(MessageExchangeTest, ANewCommandDiscardsAnUnreadResponse) {
    ASSERT_EQ(gp.gp_wrt(kSupply, "*IDN?"), 0);
    ASSERT_EQ(gp.gp_wrt(kSupply, "*SRE 0"), 0);
    ASSERT_EQ(gp.gp_tmout(1), 0);
    EXPECT_EQ(Read(kSupply).status, GPCARD_IO_DEVICE) << "the answer went with the new message";
    // The INTERRUPTED and then the read's UNTERMINATED.
    EXPECT_EQ(Query(kSupply, "SYST:ERR?"), "-410,\"Query INTERRUPTED\"\n");
    ExpectQueryError(kSupply, "-420,\"Query UNTERMINATED\"");
}

TEST_F(MessageExchangeTest, AReadWithNothingToSendIsUnterminated) {
    ASSERT_EQ(gp.gp_tmout(1), 0);
    const Reading r = Read(kMultimeter);
    EXPECT_EQ(r.status, GPCARD_IO_DEVICE);
    EXPECT_EQ(r.count, 0);
    ExpectQueryError(kMultimeter, "-420,\"Query UNTERMINATED\"");
    // A query in progress (a delayed response) is no UNTERMINATED.
    ASSERT_EQ(gp.gp_wrt(kMultimeter, ":READ?"), 0);
    EXPECT_EQ(Read(kMultimeter).status, 0);
    EXPECT_EQ(Query(kMultimeter, ":SYST:ERR?"), "+0,\"No error\"\n");
}

}  // namespace
}  // namespace gpcard::integration
