// Sending and receiving: the bytes of every request, in order, and the
// statuses of the write, read and transfer families.
#include <climits>
#include <cstring>

#include "card_fixture.h"

namespace gpcard::testing {
namespace {

using standin::test::FailNext;
using standin::test::Service;

using Requests = std::vector<LoggedRequest>;

// Calls the write, read and transfer functions against a scripted driver and compares the returned
// status and the logged requests (code, input bytes, output size) with what is expected. Where a
// call addresses devices, the address-list request comes first, and the data request follows only
// if that succeeded and the list was not empty. Text builds an expected write payload: the string
// cut or zero-padded to the given total. The log grows across calls, so table tests that compare
// it clear it before each row, while other tests rely on what earlier calls left there.
Bytes Text(const char* s, size_t total) {
    Bytes b(total, 0);
    std::memcpy(b.data(), s, std::min(std::strlen(s), total));
    return b;
}

using SendTest = CardTest;

// A write sends length + 1 bytes and takes text only up to its first NUL or the length, whichever
// comes first. "ABC" with length 10 gives 11 bytes, the three letters and eight zeros; "ABCDEF"
// with length 3 gives "ABC" and one zero; "AB\0CD" with length 5 gives "AB" and four zeros. Length
// 0 still sends a single zero byte.
TEST_F(SendTest, WritesCarryTheTextPaddedToLengthPlusOne) {
    const struct {
        const char* what;
        // The lambdas capture nothing, which is what lets them convert to a plain function
        // pointer.
        int (*call)();
        Requests expected;
    } cases[] = {
        {"gp_wrt 'ABC'", [] { return gp_wrt("3", "ABC"); },
         {Addressing({0x83}), {IOCTL_GP_WRITE, Text("ABC", 4), 0}}},
        {"length beyond the text", [] { return wgp_wrt("3", 65535, "ABC", 10); },
         {Addressing({0x83}), {IOCTL_GP_WRITE, Text("ABC", 11), 0}}},
        {"length inside the text", [] { return wgp_wrt("3", 65535, "ABCDEF", 3); },
         {Addressing({0x83}), {IOCTL_GP_WRITE, Text("ABC", 4), 0}}},
        {"length 0", [] { return wgp_wrt("3", 65535, "ABC", 0); },
         {Addressing({0x83}), {IOCTL_GP_WRITE, Bytes{0}, 0}}},
        {"NUL inside", [] { return wgp_wrt("1,2", 65535, "AB\0CD", 5); },
         {Addressing({0x81, 0x82}), {IOCTL_GP_WRITE, Bytes{'A', 'B', 0, 0, 0, 0}, 0}}},
        {"empty list: no write", [] { return gp_wrt("", "ABC"); }, {Addressing({})}},
        {"gp_wtb: no addressing", [] { return gp_wtb("AB"); }, {{IOCTL_GP_WRITE_BUS, Text("AB", 3), 0}}},
        {"gp_wtb empty", [] { return gp_wtb(""); }, {{IOCTL_GP_WRITE_BUS, Bytes{0}, 0}}},
        {"wgp_wtb length 5", [] { return wgp_wtb("AB", 5); }, {{IOCTL_GP_WRITE_BUS, Text("AB", 6), 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver->ClearLog();
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(Log(), c.expected);
    }
}

TEST_F(SendTest, TransfersHandTheBufferOverUnchanged) {
    // The leading zero byte matters: a transfer that treated its data as text would stop before
    // the first byte.
    const uint8_t block[] = {0x00, 0x01, 0x02, 0x03};
    EXPECT_EQ(gp_tfrout("3", 4, block), 0);
    // Length 0 still issues the transfer, with empty input; unlike the writes, no terminating byte
    // is added.
    EXPECT_EQ(gp_tfrout_unt("4", 0, block), 0);
    // Here the 1 limits the address string and the 3 is the data length, given after the buffer;
    // the gp_ forms take the length before it.
    EXPECT_EQ(wgp_tfrout_unt("5", 1, block + 1, 3), 0);
    EXPECT_EQ(Log(), (Requests{Addressing({0x83}),
                               {IOCTL_GP_TRANSFER_OUT, Bytes(block, block + 4), 0},
                               Addressing({0x84}),
                               {IOCTL_GP_TRANSFER_OUT_UNT, {}, 0},
                               Addressing({0x85}),
                               {IOCTL_GP_TRANSFER_OUT_UNT, Bytes(block + 1, block + 4), 0}}));
}

TEST_F(SendTest, RefusalsAndFailures) {
    const uint8_t block[] = {1, 2};
    const struct {
        const char* what;
        // The block comes in as a parameter because a lambda that captured it would not convert to
        // this pointer type.
        int (*call)(const uint8_t*);
        int status;
        // Requests sent before the refusal. A bad address string or limit stops the call before
        // anything is sent, but a negative data length in wgp_wrt is refused only after
        // addressing, hence 1; wgp_wtb does not address, hence 0.
        size_t requests;
    } cases[] = {
        {"wgp_wrt maxlen 0", [](const uint8_t*) { return wgp_wrt("3", 0, "A", 1); }, 2, 0},
        {"wgp_wrt maxlen -1", [](const uint8_t*) { return wgp_wrt("3", -1, "A", 1); }, 2, 0},
        {"wgp_tfrout maxlen 0", [](const uint8_t* b) { return wgp_tfrout("3", 0, b, 2); }, 2, 0},
        {"wgp_tfrout_unt maxlen -1", [](const uint8_t* b) { return wgp_tfrout_unt("3", -1, b, 2); }, 2, 0},
        {"own address", [](const uint8_t*) { return gp_wrt("1,0", "A"); }, -1, 0},
        {"bad string", [](const uint8_t* b) { return gp_tfrout("x", 2, b); }, -1, 0},
        {"negative data length", [](const uint8_t*) { return wgp_wrt("3", 65535, "A", -1); }, -5, 1},
        {"negative bus length", [](const uint8_t*) { return wgp_wtb("A", INT_MIN); }, -5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver->ClearLog();
        EXPECT_EQ(c.call(block), c.status);
        EXPECT_EQ(Log().size(), c.requests);
    }
}

TEST_F(SendTest, NoMemoryForTheTextGivesMinusFiveAfterAddressing) {
    FailNext(Service::LocalAlloc, 1, 1);  // the address copy succeeds, the text block not
    EXPECT_EQ(gp_wrt("3", "ABC"), -5);
    EXPECT_EQ(Log(), (Requests{Addressing({0x83})}));
    // No call is skipped this time: gp_wtb copies no address string, so its first allocation is
    // already the text block.
    FailNext(Service::LocalAlloc, 1);
    EXPECT_EQ(gp_wtb("ABC"), -5);
    // The one entry is the addressing left by gp_wrt above, so gp_wtb sent nothing.
    EXPECT_EQ(Log().size(), 1u);
}

TEST_F(SendTest, FailedAddressingStopsTheWrite) {
    // Stays in force for both calls, and ERROR_NOT_READY comes back from each as 60.
    driver->Script(IOCTL_GP_SET_ADDRESS_LIST, Outcome::Fail(ERROR_NOT_READY));
    EXPECT_EQ(gp_wrt("3", "A"), 60);
    EXPECT_EQ(gp_tfrout("3", 1, "A"), 60);
    EXPECT_EQ(driver->Codes(), (std::vector<DWORD>{IOCTL_GP_SET_ADDRESS_LIST, IOCTL_GP_SET_ADDRESS_LIST}));
}

TEST_F(SendTest, DataRequestStatusIsReturnedOnBothPaths) {
    // A pended request has to be waited for and its final error returned: ERROR_IO_DEVICE gives 53
    // here, just as an error reported at once gives 61 below.
    driver->Script(IOCTL_GP_WRITE, Outcome::PendFail(ERROR_IO_DEVICE));
    EXPECT_EQ(gp_wrt("3", "A"), 53);
    driver->Script(IOCTL_GP_WRITE_BUS, Outcome::Fail(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(gp_wtb("A"), 61);
    driver->Script(IOCTL_GP_TRANSFER_OUT, Outcome::PendOk());
    EXPECT_EQ(gp_tfrout("3", 1, "A"), 0);
}

using ReceiveTest = CardTest;

// The logged output size shows that the caller's size reaches the driver unchanged. gp_red and
// gp_tfrin address first; the gp_red2 forms take an address string but send no addressing, so even
// a null string is accepted. An empty list makes gp_red return 0 without a read, leaving the
// buffer as it was.
TEST_F(ReceiveTest, ReadsUseTheCallersBufferAndAddressOnlyWhereTheyShould) {
    char buffer[100];
    const struct {
        const char* what;
        int (*call)(char*);
        Requests expected;
    } cases[] = {
        {"gp_red", [](char* b) { return gp_red("3", b, 100); }, {Addressing({0x83}), {IOCTL_GP_READ, {}, 100}}},
        {"gp_red empty list", [](char* b) { return gp_red("", b, 100); }, {Addressing({})}},
        {"gp_red1", [](char* b) { return gp_red1(b, 100); }, {{IOCTL_GP_READ_1, {}, 100}}},
        {"gp_red2", [](char* b) { return gp_red2("3", b, 100); }, {{IOCTL_GP_READ_2, {}, 100}}},
        {"wgp_red2 null string", [](char* b) { return wgp_red2(nullptr, 0, b, 100); }, {{IOCTL_GP_READ_2, {}, 100}}},
        {"gp_redrst", [](char*) { return gp_redrst(); }, {{IOCTL_GP_READ_RESET, {}, 0}}},
        {"gp_tfrin size first", [](char* b) { return gp_tfrin("3", 10, b); },
         {Addressing({0x83}), {IOCTL_GP_TRANSFER_IN, {}, 10}}},
        {"gp_tfrinit", [](char*) { return gp_tfrinit("4,5"); },
         {Addressing({0x84, 0x85}), {IOCTL_GP_TRANSFER_IN_INIT, {}, 0}}},
        {"gp_tfrins size first", [](char* b) { return gp_tfrins(10, b) == 24 ? 0 : -100; },
         {{IOCTL_GP_TRANSFER_IN_NEXT, {}, 10}}},
        {"gp_tfrend", [](char*) { return gp_tfrend(); }, {{IOCTL_GP_TRANSFER_IN_END, {}, 0}}},
        {"wgp_tfrend", [](char*) { return wgp_tfrend(); }, {{IOCTL_GP_TRANSFER_IN_END, {}, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver->ClearLog();
        // Unscripted requests deliver no bytes. For gp_tfrins 0 of 10 is a short piece, status 24,
        // which its row turns into 0 to fit this shared check.
        EXPECT_EQ(c.call(buffer), 0);
        EXPECT_EQ(Log(), c.expected);
    }
}

TEST_F(ReceiveTest, ReadDeliversIntoTheBufferAndAddsNoNul) {
    char buffer[100];
    // The fill makes any byte written beyond the delivered data visible, a terminating NUL
    // included.
    std::memset(buffer, '#', sizeof buffer);
    driver->Script(IOCTL_GP_READ, Outcome::PendOk(Bytes{'1', '.', '5', '\r', '\n'}));
    EXPECT_EQ(gp_red("3", buffer, sizeof buffer), 0);
    // Five bytes are delivered; the sixth must still be the fill.
    EXPECT_EQ(std::string(buffer, 6), "1.5\r\n#");
    for (size_t i = 5; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << i;
}

TEST_F(ReceiveTest, AddressingRefusalsIssueNoReadAndLeaveTheBuffer) {
    char buffer[4] = {'k', 'k', 'k', 'k'};
    // A limit of 0 or below gives -2 in the receiving calls, where the sending calls give 2.
    EXPECT_EQ(wgp_red("3", 0, buffer, 4), -2);
    EXPECT_EQ(gp_red("0", buffer, 4), -1);
    EXPECT_EQ(gp_tfrin("3;", 4, buffer), -1);
    EXPECT_EQ(wgp_tfrinit("3", -5), -2);
    // Not even the addressing request goes out, since the string and its limit are checked before
    // it.
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(std::string(buffer, 4), "kkkk");
}

TEST_F(ReceiveTest, PlainReadParsesOnly4095BytesOfTheAddressString) {
    // The digit is character 4096. gp_red stops one short of it, sees only spaces and so has an
    // empty list: addressing but no read. The longer limit of gp_tfrinit reaches the digit and
    // addresses device 3.
    std::string text(4095, ' ');
    text += "3";  // beyond 4095: never parsed
    char buffer[4];
    EXPECT_EQ(gp_red(text.c_str(), buffer, 4), 0);
    EXPECT_EQ(Log(), (Requests{Addressing({})}));
    driver->ClearLog();
    EXPECT_EQ(gp_tfrinit(text.c_str()), 0);  // 65535 for the transfers
    EXPECT_EQ(Log(), (Requests{Addressing({0x83}), {IOCTL_GP_TRANSFER_IN_INIT, {}, 0}}));
}

// The two calls judge the same count in opposite ways. With size 8, a count of 8 or 9 gives 61
// from wgp_tfrin and 0 from wgp_tfrins, while 5 gives 0 and 24. Size 0 with nothing delivered
// counts as full. A driver error takes precedence over the count in both, so a 61 from wgp_tfrin
// may mean either a full buffer or the driver's own error.
TEST_F(ReceiveTest, TransferInReportsAFullBufferAndStagedPiecesReportShortOnes) {
    const struct {
        const char* what;
        Outcome outcome;
        unsigned size;
        int tfrin;
        int tfrins;
    } cases[] = {
        {"exactly size", Outcome::Ok(Bytes(8, 1)), 8, 61, 0},
        {"fewer", Outcome::Ok(Bytes(5, 1)), 8, 0, 24},
        {"size 0", Outcome::Ok(), 0, 61, 0},
        {"exactly size, pending", Outcome::PendOk(Bytes(8, 1)), 8, 61, 0},
        {"fewer, pending", Outcome::PendOk(Bytes(5, 1)), 8, 0, 24},
        {"count above size", Outcome::Ok(Bytes(8, 1)).WithCount(9), 8, 61, 0},
        {"failure is returned as it is", Outcome::Fail(ERROR_IO_DEVICE), 8, 53, 53},
        {"pending failure", Outcome::PendFail(ERROR_NOT_READY), 8, 60, 60},
        {"driver's 61", Outcome::Fail(ERROR_INSUFFICIENT_BUFFER), 8, 61, 61},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Holds the largest size in the table; a row with a larger one needs a larger buffer.
        char buffer[8];
        // Both codes get the same outcome, so a row's two statuses differ only by the function
        // called.
        driver->Script(IOCTL_GP_TRANSFER_IN, c.outcome);
        driver->Script(IOCTL_GP_TRANSFER_IN_NEXT, c.outcome);
        EXPECT_EQ(wgp_tfrin("3", 65535, buffer, c.size), c.tfrin);
        EXPECT_EQ(wgp_tfrins(buffer, c.size), c.tfrins);
    }
}

TEST_F(ReceiveTest, FailedReadLeavesWhatTheDriverDeliveredAndReturnsItsStatus) {
    char buffer[4] = {'k', 'k', 'k', 'k'};
    // Fails after pending and without output, so any change to the buffer would come from the
    // library itself.
    driver->Script(IOCTL_GP_READ_1, Outcome::PendFail(ERROR_IO_DEVICE));
    EXPECT_EQ(gp_red1(buffer, 4), 53);
    EXPECT_EQ(std::string(buffer, 4), "kkkk");
}

}  // namespace
}  // namespace gpcard::testing
