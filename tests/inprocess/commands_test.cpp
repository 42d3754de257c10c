// Initialisation, bus commands, serial polls, timing and ports: the request
// of each call, its payload bytes, and what it makes of the answer.
#include <cstring>

#include "card_fixture.h"
#include "card_records.h"

namespace gpcard::testing {
namespace {

using standin::test::FailNext;
using standin::test::Service;
using Requests = std::vector<LoggedRequest>;

constexpr auto Resource = gpcard_test_records::CardResourceBytes;

const LoggedRequest kGetResource{IOCTL_GP_GET_RESOURCE, {}, 16};

using InitTest = CardTest;

TEST_F(InitTest, CardInfoAndResourceWords) {
    driver->Script(IOCTL_GP_GET_RESOURCE, Outcome::Ok(Resource(0x2E0, 0xBEEF)));
    unsigned short a = 9, b = 9, c = 9;
    EXPECT_EQ(gp_cardinfo(&a, &b, &c), 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0x2E0);
    EXPECT_EQ(c, 0xBEEF);
    b = c = 1;
    EXPECT_EQ(GetMyCardResource(-1, 77, 1 << 30, &b, &c), 0);
    EXPECT_EQ(b, 0x2E0);
    EXPECT_EQ(c, 0xBEEF);

    driver->Script(IOCTL_GP_GET_RESOURCE, Outcome::Fail(ERROR_INVALID_PARAMETER));
    a = b = c = 9;
    EXPECT_EQ(gp_cardinfo(&a, &b, &c), -9);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 9);
    EXPECT_EQ(c, 9);
}

TEST_F(InitTest, ValueQueriesReturnTheAnswerOrTheStatus) {
    driver->Script(IOCTL_GP_GET_MY_ADDRESS, Outcome::Ok(Le32Bytes(61)));
    driver->Script(IOCTL_GP_GET_COUNT, Outcome::Ok(Le32Bytes(0xFFFFFFFE)));
    EXPECT_EQ(gp_myadr(), 61);
    EXPECT_EQ(gp_count(), -2);
    EXPECT_EQ(Log(), (Requests{{IOCTL_GP_GET_MY_ADDRESS, {}, 4}, {IOCTL_GP_GET_COUNT, {}, 4}}));
    driver->Script(IOCTL_GP_GET_COUNT, Outcome::Fail(ERROR_NOT_READY));
    EXPECT_EQ(gp_count(), 60);
}

using BusControlTest = CardTest;

// The shared cases (tests/conformance) leave the byte write's fourth byte
// unchecked; here it must be 0.
TEST_F(BusControlTest, LocalWithoutAddressesWrapsThePortAndIgnoresTheWrite) {
    driver->Script(IOCTL_GP_GET_RESOURCE, Outcome::Ok(Resource(0x300, 0)));
    EXPECT_EQ(gp_lcl(""), 0);
    EXPECT_EQ(Log(), (Requests{kGetResource, {IOCTL_GP_OUT_BYTE, {0x06, 0x03, 0x10, 0x00}, 4}}));

    driver->ClearLog();
    driver->Script(IOCTL_GP_GET_RESOURCE, Outcome::Ok(Resource(0xFFFC, 0)));
    driver->Script(IOCTL_GP_OUT_BYTE, Outcome::Fail(ERROR_NOT_READY));
    EXPECT_EQ(wgp_lcl("", 0), 0);
    EXPECT_EQ(Log().back(), (LoggedRequest{IOCTL_GP_OUT_BYTE, {0x02, 0x00, 0x10, 0x00}, 4}));

    driver->ClearLog();
    driver->Script(IOCTL_GP_GET_RESOURCE, Outcome::Fail(ERROR_NOT_READY));
    EXPECT_EQ(gp_lcl(""), -1);
    EXPECT_EQ(Log(), (Requests{kGetResource}));
}

TEST_F(BusControlTest, AddressingFailuresAndCommandStatuses) {
    EXPECT_EQ(wgp_trg("3", 0), -2);
    EXPECT_EQ(wgp_clr("", 0), -2);
    EXPECT_EQ(gp_clr("0"), -1);
    EXPECT_EQ(gp_lcl("x"), -1);
    EXPECT_TRUE(Log().empty());

    driver->Script(IOCTL_GP_REMOTE_ENABLE, Outcome::Fail(ERROR_NOT_READY));
    EXPECT_EQ(gp_ren(), 60);
    driver->Script(IOCTL_GP_LOCAL_LOCKOUT, Outcome::PendFail(ERROR_IO_DEVICE));
    EXPECT_EQ(gp_llo(), 53);
    driver->Script(IOCTL_GP_TRIGGER, Outcome::PendOk());
    EXPECT_EQ(gp_trg("3"), 0);
    driver->Script(IOCTL_GP_SET_ADDRESS_LIST, Outcome::Fail(ERROR_IO_DEVICE));
    driver->ClearLog();
    EXPECT_EQ(gp_clr("3"), 53);
    EXPECT_EQ(Log().size(), 1u);
}

using SerialPollTest = CardTest;

TEST_F(SerialPollTest, NoPollForAnEmptyListARefusalOrAFailure) {
    unsigned char status[2] = {7, 7};
    EXPECT_EQ(gp_rds(" , ", status), 0);
    EXPECT_EQ(Log(), (Requests{Addressing({})}));
    EXPECT_EQ(wgp_rds("3", 0, status), -2);
    EXPECT_EQ(gp_rds("0", status), -1);
    driver->Script(IOCTL_GP_SERIAL_POLL, Outcome::Fail(ERROR_IO_DEVICE));
    EXPECT_EQ(gp_rds("3", status), 53);
    EXPECT_EQ(status[0], 7);
    EXPECT_EQ(status[1], 7);
}

TEST_F(SerialPollTest, ANullBufferIsRefusedOnlyWhereAPollWouldFillIt) {
    const struct {
        const char* what;
        int (*call)();
        int result;
        Requests requests;
    } cases[] = {
        {"maximum length first", [] { return wgp_rds("3", 0, nullptr); }, -2, {}},
        {"bad string", [] { return gp_rds1("x", nullptr); }, -1, {}},
        {"empty list", [] { return wgp_rds("", 5, nullptr); }, 0, {Addressing({})}},
        {"separators only", [] { return gp_rds1(" ,", nullptr); }, 0, {Addressing({})}},
        {"devices, no poll", [] { return gp_rds("3", nullptr); }, -1, {Addressing({0x03})}},
        {"devices, no poll 1", [] { return wgp_rds1("4 5", 9, nullptr); }, -1, {Addressing({0x04, 0x05})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver->ClearLog();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(Log(), c.requests);
    }
}

using TimingTest = CardTest;

TEST_F(TimingTest, SetDelayGivesZeroOnFailureAndOthersTheirStatus) {
    driver->Script(IOCTL_GP_SET_DELAY, Outcome::PendFail(ERROR_NOT_READY));
    EXPECT_EQ(gp_setdelay(25), 0);
    driver->Script(IOCTL_GP_SET_TIMEOUT, Outcome::Fail(ERROR_IO_DEVICE));
    EXPECT_EQ(gp_tmout(3), 53);
    driver->Script(IOCTL_GP_SET_DELIMITER, Outcome::PendFail(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(gp_delm(0, 0), -9);
}

TEST(ValueHelpers, CopyTheBitPatternUnconverted) {
    const uint8_t one_double[] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    const uint8_t one_float[] = {0, 0, 0x80, 0x3F};
    double d = 0;
    float f = 0;
    gp_strtodbl(one_double, &d);
    gp_strtoflt(one_float, &f);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(f, 1.0f);
    gp_strtoflt("1.5", &f);  // text is not parsed
    EXPECT_NE(f, 1.5f);
}

TEST(ValueHelpers, NullSourceOrDestinationCopiesNothing) {
    const uint8_t one_double[] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    double d = 2.5;
    float f = 2.5f;
    gp_strtodbl(nullptr, &d);
    gp_strtoflt(nullptr, &f);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(f, 2.5f);
    // Nothing to write into: the call returns.
    gp_strtodbl(one_double, nullptr);
    gp_strtoflt(one_double, nullptr);
}

using RegisterTest = CardTest;

// The shared cases (tests/conformance) leave the byte write's fourth byte
// unchecked; here it must be 0.
TEST_F(RegisterTest, ByteWriteSendsZeroInItsFourthByte) {
    EXPECT_EQ(OutPort(0x2E6, 0x2A5), 0x2A5);
    EXPECT_EQ(Log(), (Requests{{IOCTL_GP_OUT_BYTE, {0xE6, 0x02, 0xA5, 0x00}, 4}}));
}

}  // namespace
}  // namespace gpcard::testing
