// IEEE 488.2's message exchange through the library: a new message discards
// an unread response (Query INTERRUPTED, -410), a read with nothing to send
// finds Query UNTERMINATED (-420), and a message whose responses overflow the
// output queue before it is parsed is DEADLOCKED (-430).  Each is a query
// error: QYE (4) in the event status register and its text in the queue.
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

TEST_F(MessageExchangeTest, ResponsesBeyondTheOutputQueueDeadlockTheMessage) {
    // 700 blocks of 200,000 bytes: more than the 128 MiB the output queue holds.
    std::string message = ":WAV:POIN 100000";
    for (int i = 0; i < 700; ++i) message += ";:WAV:DATA?";
    message += ";*IDN?";
    ASSERT_EQ(gp.gp_wrt(kDigitizer, message.c_str()), 0);
    ASSERT_EQ(gp.gp_tmout(1), 0);
    EXPECT_EQ(Read(kDigitizer, 1 << 20).status, GPCARD_IO_DEVICE) << "every response of the message discarded";
    EXPECT_EQ(Query(kDigitizer, ":SYST:ERR?"), "-430,\"Query DEADLOCKED\"\n");
    ExpectQueryError(kDigitizer, "-420,\"Query UNTERMINATED\"");
    EXPECT_EQ(Query(kDigitizer, ":WAV:POIN?"), "100000\n") << "its commands were executed";
}

}  // namespace
}  // namespace gpcard::integration
