// Address strings as the driver receives them: the 16-byte list before a
// device clear (flag 0x80) or a serial poll (flag 0x00), and the strings that
// are refused before any request.
#include "conformance.h"

namespace gpcard_conformance {
namespace {

using AddressListTest = CardTest;

// Entries split at spaces and commas, and a run of digits splits after every second one, so
// "12345" reads as 12, 34 and 5. Each value is sent with 0x80 added: 34 is 0x22 and becomes 0xA2.
TEST_F(AddressListTest, StringsBecomeTheListBeforeTheRequest) {
    const struct {
        const char* text;
        // Caps how many characters are read, not how many addresses: "12,5" with 2 stops after 12.
        int max_length;
        Bytes list;
    } cases[] = {
        {"", 65535, {}},
        {" , ,", 65535, {}},
        {"3", 65535, {0x83}},
        {"1,2 3", 65535, {0x81, 0x82, 0x83}},
        {"123", 65535, {0x8C, 0x83}},
        {"12345", 65535, {0x8C, 0xA2, 0x85}},
        {" 5,", 65535, {0x85}},
        {"45", 65535, {0xAD}},
        {"99", 65535, {0xE3}},
        {"07", 65535, {0x87}},
        {"3,3", 65535, {0x83, 0x83}},
        {"12,5", 2, {0x8C}},
        {"123", 2, {0x8C}},
        {"1 2 3 4 5 6 7 8 9 10 11 12 13 14",
         65535,
         {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(driver.Reset());
        EXPECT_EQ(Gp().wgp_clr(c.text, c.max_length), 0);
        // An empty list still goes out ahead of the clear, so a blank string yields both requests.
        EXPECT_EQ(Log(), (Requests{AddressList(c.list), Request(kDeviceClear)}));
    }
}

TEST_F(AddressListTest, SerialPollsSendThePlainValues) {
    unsigned char status[16] = {};
    EXPECT_EQ(Gp().gp_rds(" 1,5 12 ", status), 0);
    // The same parsing without the 0x80 bit: 12 stays 0x0C.
    EXPECT_EQ(Log(), (Requests{AddressList({0x01, 0x05, 0x0C}), Request(kSerialPoll, {}, 16)}));
}

TEST_F(AddressListTest, RefusedStringsMakeNoRequest) {
    const struct {
        const char* text;
        int max_length;
        // A zero length gives -2 even for "", which is accepted at 65535; a bad entry gives -1 and
        // discards the good ones before it, as in "5,0".
        int status;
    } cases[] = {
        {"0", 65535, -1},  // the own address, 0 before gp_init
        {"5,0", 65535, -1},  {"3a", 65535, -1}, {"3;4", 65535, -1}, {"-3", 65535, -1},
        {"3\t4", 65535, -1}, {"3", 0, -2},      {"", 0, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(driver.Reset());
        EXPECT_EQ(Gp().wgp_clr(c.text, c.max_length), c.status);
        EXPECT_EQ(Log(), Requests{});
    }
}

TEST_F(AddressListTest, TheOwnAddressSetByInitIsRefused) {
    ASSERT_EQ(Gp().gp_init(5, 0, 0), 0);
    // Clears the log of what gp_init sent; the own address stays 5, as the next call shows.
    ASSERT_TRUE(driver.Reset());
    EXPECT_EQ(Gp().gp_clr("1,5"), -1);
    // With 5 as own address, 0 is an ordinary one.
    EXPECT_EQ(Gp().gp_clr("0"), 0);
    EXPECT_EQ(Log(), (Requests{AddressList({0x80}), Request(kDeviceClear)}));
}

TEST_F(AddressListTest, MoreThan14AddressesNeverOverrunTheRecord) {
    const int status = Gp().gp_clr("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
    const auto log = Log();
    // Either outcome passes: a refusal, or a list cut to fit.
    if (!log.empty()) {
        ASSERT_EQ(log[0].function, kSetAddressList);
        ASSERT_EQ(log[0].input_length, 16u);
        // Fourteen addresses fill bytes 0 to 13; a fifteenth, 0x8F, would overwrite this one.
        EXPECT_EQ(log[0].input[14], 0x28);
        EXPECT_EQ(log[0].input[15], 0x00);
    } else {
        EXPECT_NE(status, 0);
    }
}

TEST_F(AddressListTest, AFailedAddressingRequestEndsTheOperation) {
    driver.Script(kSetAddressList, Outcome::Fail(kStatusDeviceNotReady));
    EXPECT_EQ(Gp().gp_wrt("3", "ABC"), 60);
    // The list is the only request logged, so "ABC" was never sent.
    EXPECT_EQ(Log(), (Requests{AddressList({0x83})}));
}

}  // namespace
}  // namespace gpcard_conformance
