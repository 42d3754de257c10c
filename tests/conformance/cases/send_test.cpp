// Sending: the text block of the writes (text, then NULs to length + 1
// bytes), the unchanged buffer of the transfers, and their statuses.
#include "conformance.h"

namespace gpcard_conformance {
namespace {

using SendTest = CardTest;

TEST_F(SendTest, WritesCarryTheTextPaddedToLengthPlusOne) {
    // The given length, not the text, decides the block size: length + 1 bytes. "ABC" with length
    // 10 becomes 3 letters and 8 NULs; "ABCDEF" with length 3 becomes "ABC" and one NUL. The text
    // also ends at its first NUL, so "AB\0CD" with length 5 sends A, B and four zeros, and C and D
    // are not sent.
    const struct {
        const char* what;
        int (*call)();
        Requests expected;
    } cases[] = {
        {"gp_wrt 'ABC'",
         [] { return Gp().gp_wrt("3", "ABC"); },
         {AddressList({0x83}), Request(kWrite, Text("ABC", 4))}},
        {"length beyond the text",
         [] { return Gp().wgp_wrt("3", 65535, "ABC", 10); },
         {AddressList({0x83}), Request(kWrite, Text("ABC", 11))}},
        {"length inside the text",
         [] { return Gp().wgp_wrt("3", 65535, "ABCDEF", 3); },
         {AddressList({0x83}), Request(kWrite, Text("ABC", 4))}},
        {"length 0", [] { return Gp().wgp_wrt("3", 65535, "ABC", 0); }, {AddressList({0x83}), Request(kWrite, {0x00})}},
        {"NUL inside",
         [] { return Gp().wgp_wrt("1,2", 65535, "AB\0CD", 5); },
         {AddressList({0x81, 0x82}), Request(kWrite, {'A', 'B', 0, 0, 0, 0})}},
        {"empty list: no write", [] { return Gp().gp_wrt("", "ABC"); }, {AddressList({})}},
        {"gp_wtb: no addressing", [] { return Gp().gp_wtb("AB"); }, {Request(kWriteBus, Text("AB", 3))}},
        {"gp_wtb empty", [] { return Gp().gp_wtb(""); }, {Request(kWriteBus, {0x00})}},
        {"wgp_wtb length 5", [] { return Gp().wgp_wtb("AB", 5); }, {Request(kWriteBus, Text("AB", 6))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(driver.Reset());
        // The empty list also returns 0: the list itself is still sent, and the write is skipped
        // without an error.
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(Log(), c.expected);
    }
}

TEST_F(SendTest, MeasuredTextsOfEveryLengthCarryTheirBytesAndNul) {
    // Short texts are measured byte by byte, longer ones go on to strnlen:
    // lengths either side of where that changes, and a long one.
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (const size_t length : {size_t{15}, size_t{16}, size_t{17}, size_t{33}, letters.size()}) {
        SCOPED_TRACE(length);
        const std::string text = letters.substr(0, length);
        // Clears the log, so each comparison sees only the requests of the current length.
        ASSERT_TRUE(driver.Reset());
        // Neither call is given a length, so each measures the text itself. Both are run because
        // gp_wrt and gp_wtb must arrive at the same length + 1 bytes.
        EXPECT_EQ(Gp().gp_wrt("3", text.c_str()), 0);
        EXPECT_EQ(Gp().gp_wtb(text.c_str()), 0);
        EXPECT_EQ(Log(), (Requests{AddressList({0x83}), Request(kWrite, Text(text.c_str(), length + 1)),
                                   Request(kWriteBus, Text(text.c_str(), length + 1))}));
    }
}

TEST_F(SendTest, ALongWriteCarriesEveryByte) {
    // The length goes well past the text: 3000 letters with length 4000 make a block of 4001
    // bytes, the last 1001 of them NULs.
    std::string text(3000, 'x');
    EXPECT_EQ(Gp().wgp_wrt("3", 65535, text.c_str(), 4000), 0);
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].function, kWrite);
    EXPECT_EQ(log[1].input_length, 4001u);
}

TEST_F(SendTest, TransfersHandTheBufferOverUnchanged) {
    // The leading 0x00 would end a text at once. Transfers treat the buffer as plain bytes, so it
    // arrives as the first of four, and no closing NUL is added.
    const uint8_t block[] = {0x00, 0x01, 0x02, 0x03};
    EXPECT_EQ(Gp().gp_tfrout("3", 4, block), 0);
    // A size of 0 still makes the data request, with empty input, and does not skip it as an empty
    // address list does for the writes.
    EXPECT_EQ(Gp().gp_tfrout_unt("4", 0, block), 0);
    EXPECT_EQ(Gp().wgp_tfrout_unt("5", 65535, block + 1, 3), 0);
    EXPECT_EQ(Gp().wgp_tfrout_unt("5", 1, block + 1, 3), 0);  // the string cut to its one character
    EXPECT_EQ(Log(),
              (Requests{AddressList({0x83}), Request(kTransferOut, {0x00, 0x01, 0x02, 0x03}), AddressList({0x84}),
                        Request(kTransferOutUnt), AddressList({0x85}), Request(kTransferOutUnt, {0x01, 0x02, 0x03}),
                        AddressList({0x85}), Request(kTransferOutUnt, {0x01, 0x02, 0x03})}));
}

TEST_F(SendTest, MaximumLengthZeroOrNegativeGives2AndNoRequest) {
    // The second argument is the maximum length of the address string. Zero or less is refused
    // with 2 before the address list is sent, whereas wgp_red and wgp_rds answer a zero there with
    // -2.
    EXPECT_EQ(Gp().wgp_wrt("3", 0, "A", 1), 2);
    EXPECT_EQ(Gp().wgp_wrt("3", -1, "A", 1), 2);
    EXPECT_EQ(Gp().wgp_tfrout("3", 0, "A", 1), 2);
    EXPECT_EQ(Gp().wgp_tfrout_unt("3", -1, "A", 1), 2);
    EXPECT_EQ(Log(), Requests{});
}

TEST_F(SendTest, TheDataRequestsStatusIsReturnedAfterItsWait) {
    // The three outcomes cover a request that pends and then fails, one that fails at once and one
    // that pends and succeeds. The caller gets the final status in each case, 53, 60 and 0, and
    // not the news that the request is pending.
    driver.Script(kWrite, Outcome::PendFail(kStatusIoDeviceError));
    driver.Script(kTransferOut, Outcome::Fail(kStatusDeviceNotReady));
    driver.Script(kWriteBus, Outcome::PendOk());
    EXPECT_EQ(Gp().gp_wrt("3", "A"), 53);
    EXPECT_EQ(Gp().gp_tfrout("3", 1, "A"), 60);
    EXPECT_EQ(Gp().gp_wtb("A"), 0);
    const auto log = Log();
    // Five entries: the write and the transfer each log an address list and a data request, and
    // gp_wtb logs its data request alone. The write is therefore at index 1 and the bus write at
    // index 4.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_TRUE(log[1].pended);
    EXPECT_TRUE(log[4].pended);

    // The same two calls again with the paths exchanged: the bus write now fails at once and the
    // transfer pends and succeeds. The 61 is the buffer-too-small error, passed on as it is.
    driver.Script(kWriteBus, Outcome::Fail(kStatusBufferTooSmall));
    driver.Script(kTransferOut, Outcome::PendOk());
    EXPECT_EQ(Gp().gp_wtb("A"), 61);
    EXPECT_EQ(Gp().gp_tfrout("3", 1, "A"), 0);
}

}  // namespace
}  // namespace gpcard_conformance
