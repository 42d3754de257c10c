// Receiving: the caller's buffer as the output of the read requests, the 61
// rule of wgp_tfrin and the 24 rule of wgp_tfrins, on the immediate and on
// the pending path (where the count comes from GetOverlappedResult).
#include "conformance.h"

namespace gpcard_conformance {
namespace {

using ReceiveTest = CardTestWithParam<Path>;

TEST_P(ReceiveTest, TransferInGives61WhenTheBufferWasFilled) {
    uint8_t buffer[10];
    // The status depends on comparing the delivered count with the size asked for: 10 of 10 gives
    // 61, 4 of 10 gives 0. With size 0, nothing delivered already equals the size, so that row
    // gives 61 too.
    const struct {
        const char* what;
        unsigned size;
        uint32_t delivered;
        int status;
    } cases[] = {
        {"exactly size bytes", 10, 10, 61},
        {"fewer bytes", 10, 4, 0},
        {"none into 10", 10, 0, 0},
        {"size 0", 0, 0, 61},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(driver.Reset());
        driver.Script(kTransferIn, Succeed(GetParam(), Bytes(c.delivered, 0x5A)));
        // The second argument limits how much of the address string is read. Address 3 travels as
        // 0x83, that is 3 with the top bit set, in its own request ahead of the transfer.
        EXPECT_EQ(Gp().wgp_tfrin("3", 65535, buffer, c.size), c.status);
        EXPECT_EQ(Log(), (Requests{AddressList({0x83}), Request(kTransferIn, {}, c.size)}));
    }
}

TEST_P(ReceiveTest, TransferPiecesGive24WhenTheyComeShort) {
    uint8_t buffer[10];
    // This is the reverse of the wgp_tfrin rule: a full buffer is the plain 0 and a shorter one
    // gives 24. So 9 of 10 gives 24, while 0 of 0 is not short and gives 0.
    const struct {
        const char* what;
        unsigned size;
        uint32_t delivered;
        int status;
    } cases[] = {
        {"fewer bytes", 10, 9, 24},
        {"exactly size bytes", 10, 10, 0},
        {"size 0", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(driver.Reset());
        driver.Script(kTransferInNext, Succeed(GetParam(), Bytes(c.delivered, 0x5A)));
        EXPECT_EQ(Gp().gp_tfrins(c.size, buffer), c.status);
        // A piece sends no address list, unlike wgp_tfrin, so its own request stands alone in the
        // log.
        EXPECT_EQ(Log(), (Requests{Request(kTransferInNext, {}, c.size)}));
    }
}

TEST_P(ReceiveTest, FailedTransfersKeepTheirOwnStatus) {
    uint8_t buffer[10];
    driver.Script(kTransferIn, Failing(GetParam(), kStatusDeviceNotReady));
    driver.Script(kTransferInNext, Failing(GetParam(), kStatusIoDeviceError));
    // A driver error takes precedence over the length rules. The failed piece delivers nothing
    // into 10 bytes, yet reports 53 rather than 24. Note the argument order as well: gp_tfrin
    // takes the size before the buffer, wgp_tfrins the buffer before the size.
    EXPECT_EQ(Gp().gp_tfrin("3", 10, buffer), 60);
    EXPECT_EQ(Gp().wgp_tfrins(buffer, 10), 53);
}

TEST_P(ReceiveTest, AReadFillsOnlyWhatTheDriverDelivered) {
    char buffer[100];
    // The filler makes stray writes visible: only the first five of the 100 bytes may change, and
    // no NUL is added after "hello".
    std::memset(buffer, '#', sizeof buffer);
    driver.Script(kRead, Succeed(GetParam(), {'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(Gp().gp_red("3", buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    for (size_t i = 5; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << "byte " << i;
    const auto log = Log();
    EXPECT_EQ(log, (Requests{AddressList({0x83}), Request(kRead, {}, 100)}));
    // Stops the test before log[1] is read if the read request is absent.
    ASSERT_EQ(log.size(), 2u);
    // Confirms that the request really took the path the parameter names; otherwise both runs
    // could pass on the same one.
    EXPECT_EQ(log[1].pended, GetParam() == Path::Pending);
}

// Every TEST_P above runs once per value, so each rule is checked with the count from the call
// itself and from GetOverlappedResult.
INSTANTIATE_TEST_SUITE_P(BothPaths, ReceiveTest, ::testing::Values(Path::Immediate, Path::Pending), PathName);

using ReadRequestTest = CardTest;

TEST_F(ReadRequestTest, EachReadIssuesItsRequestWithTheCallersBuffer) {
    // The buffers are static because the table holds plain function pointers: a lambda converts to
    // one only if it captures nothing, and it can use static locals without capturing them.
    static char buffer[100];
    static uint8_t block[100];
    const struct {
        const char* what;
        int (*call)();
        Requests expected;
    } cases[] = {
        {"gp_red", [] { return Gp().gp_red("3", buffer, 100); }, {AddressList({0x83}), Request(kRead, {}, 100)}},
        {"gp_red, no address", [] { return Gp().gp_red(" ", buffer, 100); }, {AddressList({})}},
        {"gp_red1", [] { return Gp().gp_red1(buffer, 50); }, {Request(kRead1, {}, 50)}},
        {"gp_red2", [] { return Gp().gp_red2("3", buffer, 100); }, {Request(kRead2, {}, 100)}},
        {"wgp_red2 without a string", [] { return Gp().wgp_red2(nullptr, 0, buffer, 7); }, {Request(kRead2, {}, 7)}},
        {"gp_redrst", [] { return Gp().gp_redrst(); }, {Request(kReadReset)}},
        {"gp_tfrin: the size comes first",
         [] { return Gp().gp_tfrin("3", 10, block); },
         {AddressList({0x83}), Request(kTransferIn, {}, 10)}},
        {"gp_tfrinit", [] { return Gp().gp_tfrinit("4"); }, {AddressList({0x84}), Request(kTransferInInit)}},
        {"gp_tfrinit, two addresses",
         [] { return Gp().gp_tfrinit("4,5"); },
         {AddressList({0x84, 0x85}), Request(kTransferInInit)}},
        {"gp_tfrins: the size comes first, and nothing delivered is short",
         [] { return Gp().gp_tfrins(10, block) == 24 ? 0 : -100; },
         {Request(kTransferInNext, {}, 10)}},
        {"gp_tfrinit, no address", [] { return Gp().gp_tfrinit(""); }, {AddressList({})}},
        {"gp_tfrend", [] { return Gp().gp_tfrend(); }, {Request(kTransferInEnd)}},
        {"wgp_tfrend", [] { return Gp().wgp_tfrend(); }, {Request(kTransferInEnd)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(driver.Reset());
        // No outcome is scripted, so the driver succeeds and delivers nothing. That is 0 for
        // gp_tfrin, since 0 of 10 is not a full buffer, but 24 for gp_tfrins, whose row turns 24
        // into 0 and any other status into -100 to fit this one check.
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(Log(), c.expected);
    }
}

TEST_F(ReadRequestTest, ReadsParseAtMost4095Characters) {
    // The only address is the 4096th character. gp_red stops one short of it, sees nothing but
    // blanks, sends an empty list and makes no read, so the null buffer is never needed.
    // gp_tfrinit has no such limit and finds the 7, sent as 0x87.
    std::string text(4095, ' ');
    text += "7";
    EXPECT_EQ(Gp().gp_red(text.c_str(), nullptr, 0), 0);
    EXPECT_EQ(Log(), (Requests{AddressList({})}));
    ASSERT_TRUE(driver.Reset());
    EXPECT_EQ(Gp().gp_tfrinit(text.c_str()), 0);
    EXPECT_EQ(Log(), (Requests{AddressList({0x87}), Request(kTransferInInit)}));
}

TEST_F(ReadRequestTest, AFailedAddressingStepLeavesTheBufferAlone) {
    char buffer[4] = {'#', '#', '#', '#'};
    // Both calls are turned down before anything reaches the driver: a maximum length of 0 gives
    // -2, a list naming address 0 gives -1. Not even an address list is logged.
    EXPECT_EQ(Gp().wgp_red("3", 0, buffer, sizeof buffer), -2);
    EXPECT_EQ(Gp().gp_red("0", buffer, sizeof buffer), -1);
    EXPECT_EQ(Log(), Requests{});
    EXPECT_EQ(std::string(buffer, 4), "####");
}

}  // namespace
}  // namespace gpcard_conformance
