// Sending and receiving on the stand-in: what the conformance suite
// (tests/conformance) cannot script on Windows, such as failing allocations,
// driver counts beyond the buffer and parked requests.
#include <climits>
#include <cstring>

#include "card_fixture.h"

namespace gpcard::testing {
namespace {

using standin::test::FailNext;
using standin::test::Service;

using Requests = std::vector<LoggedRequest>;

using SendTest = CardTest;

TEST_F(SendTest, RefusalsAndFailures) {
    const uint8_t block[] = {1, 2};
    const struct {
        const char* what;
        int (*call)(const uint8_t*);
        int status;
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

// A length of 0 reads no byte of the text, so a null text then sends the empty
// text (the list, then the one NUL); with bytes to read, or with no length to
// measure (the plain forms), a null text is refused before any request.
TEST_F(SendTest, NullText) {
    const LoggedRequest nul{IOCTL_GP_WRITE, {0x00}, 0};
    const struct {
        const char* what;
        int (*call)();
        int status;
        Requests requests;
    } cases[] = {
        {"wgp_wrt length 0", [] { return wgp_wrt("3", 65535, nullptr, 0); }, 0, {Addressing({0x83}), nul}},
        {"wgp_wtb length 0", [] { return wgp_wtb(nullptr, 0); }, 0, {{IOCTL_GP_WRITE_BUS, {0x00}, 0}}},
        {"wgp_wrt length 1", [] { return wgp_wrt("3", 65535, nullptr, 1); }, -1, {}},
        {"wgp_wtb length -1", [] { return wgp_wtb(nullptr, -1); }, -1, {}},
        {"gp_wrt", [] { return gp_wrt("3", nullptr); }, -1, {}},
        {"gp_wtb", [] { return gp_wtb(nullptr); }, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver->ClearLog();
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(Log(), c.requests);
    }
}

TEST_F(SendTest, NoMemoryForTheTextGivesMinusFiveAfterAddressing) {
    FailNext(Service::LocalAlloc, 1, 1);  // the address copy succeeds, the text block not
    EXPECT_EQ(gp_wrt("3", "ABC"), -5);
    EXPECT_EQ(Log(), (Requests{Addressing({0x83})}));
    FailNext(Service::LocalAlloc, 1);
    EXPECT_EQ(gp_wtb("ABC"), -5);
    EXPECT_EQ(Log().size(), 1u);
}

TEST_F(SendTest, FailedAddressingStopsTheWrite) {
    driver->Script(IOCTL_GP_SET_ADDRESS_LIST, Outcome::Fail(ERROR_NOT_READY));
    EXPECT_EQ(gp_wrt("3", "A"), 60);
    EXPECT_EQ(gp_tfrout("3", 1, "A"), 60);
    EXPECT_EQ(driver->Codes(), (std::vector<DWORD>{IOCTL_GP_SET_ADDRESS_LIST, IOCTL_GP_SET_ADDRESS_LIST}));
}

using ReceiveTest = CardTest;

TEST_F(ReceiveTest, ReadDeliversIntoTheBufferAndAddsNoNul) {
    char buffer[100];
    std::memset(buffer, '#', sizeof buffer);
    driver->Script(IOCTL_GP_READ, Outcome::PendOk(Bytes{'1', '.', '5', '\r', '\n'}));
    EXPECT_EQ(gp_red("3", buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer, 6), "1.5\r\n#");
    for (size_t i = 5; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << i;
}

TEST_F(ReceiveTest, AddressingRefusalsIssueNoReadAndLeaveTheBuffer) {
    char buffer[4] = {'k', 'k', 'k', 'k'};
    EXPECT_EQ(wgp_red("3", 0, buffer, 4), -2);
    EXPECT_EQ(gp_red("0", buffer, 4), -1);
    EXPECT_EQ(gp_tfrin("3;", 4, buffer), -1);
    EXPECT_EQ(wgp_tfrinit("3", -5), -2);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(std::string(buffer, 4), "kkkk");
}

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
        char buffer[8];
        driver->Script(IOCTL_GP_TRANSFER_IN, c.outcome);
        driver->Script(IOCTL_GP_TRANSFER_IN_NEXT, c.outcome);
        EXPECT_EQ(wgp_tfrin("3", 65535, buffer, c.size), c.tfrin);
        EXPECT_EQ(wgp_tfrins(buffer, c.size), c.tfrins);
    }
}

TEST_F(ReceiveTest, FailedReadLeavesWhatTheDriverDeliveredAndReturnsItsStatus) {
    char buffer[4] = {'k', 'k', 'k', 'k'};
    driver->Script(IOCTL_GP_READ_1, Outcome::PendFail(ERROR_IO_DEVICE));
    EXPECT_EQ(gp_red1(buffer, 4), 53);
    EXPECT_EQ(std::string(buffer, 4), "kkkk");
}

}  // namespace
}  // namespace gpcard::testing
