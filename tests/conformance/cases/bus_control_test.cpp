// Bus commands: which requests each one makes, the unaddressed trigger and
// go to local, and the waiting of the completing ones.
#include "conformance.h"

namespace gpcard_conformance {
namespace {

using BusControlTest = CardTest;

// For a trigger, an empty string and a blank one differ: "" goes straight to kTriggerAll, while "
// " sends an empty list and then stops with status 0. A clear sends its command in both cases.
// gp_lcl("") is missing here because it writes to a port instead.
TEST_F(BusControlTest, CommandsMakeTheirRequests) {
    const struct {
        const char* what;
        // A plain function pointer, so the lambdas below cannot capture anything.
        int (*call)();
        Requests expected;
    } cases[] = {
        {"gp_cli", [] { return Gp().gp_cli(); }, {Request(kClearInterface)}},
        {"gp_ren", [] { return Gp().gp_ren(); }, {Request(kRemoteEnable)}},
        {"gp_llo", [] { return Gp().gp_llo(); }, {Request(kLocalLockout)}},
        {"gp_trg ''", [] { return Gp().gp_trg(""); }, {Request(kTriggerAll)}},
        {"wgp_trg '' with 0", [] { return Gp().wgp_trg("", 0); }, {Request(kTriggerAll)}},
        {"gp_trg '3'", [] { return Gp().gp_trg("3"); }, {AddressList({0x83}), Request(kTrigger)}},
        {"gp_trg blanks", [] { return Gp().gp_trg("   "); }, {AddressList({})}},
        {"gp_clr ''", [] { return Gp().gp_clr(""); }, {AddressList({}), Request(kDeviceClear)}},
        {"gp_clr '3,4'", [] { return Gp().gp_clr("3,4"); }, {AddressList({0x83, 0x84}), Request(kDeviceClear)}},
        {"gp_lcl '3'", [] { return Gp().gp_lcl("3"); }, {AddressList({0x83}), Request(kGoToLocal)}},
        {"gp_lcl ','", [] { return Gp().gp_lcl(","); }, {AddressList({})}},
        {"gp_lcl ' , '", [] { return Gp().gp_lcl(" , "); }, {AddressList({})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(driver.Reset());
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(Log(), c.expected);
    }
}

// An empty string does not rescue wgp_clr, which has no unaddressed form. wgp_trg and wgp_lcl
// accept "" with a maximum of 0, as the tests before and after this one show.
TEST_F(BusControlTest, MaximumLengthZeroWithAnAddressGivesMinus2) {
    EXPECT_EQ(Gp().wgp_trg("3", 0), -2);
    EXPECT_EQ(Gp().wgp_lcl("3", 0), -2);
    EXPECT_EQ(Gp().wgp_clr("", 0), -2);
    EXPECT_EQ(Log(), Requests{});
}

TEST_F(BusControlTest, GoToLocalWithoutAddressesWritesPortBasePlus6) {
    Bytes resource(16, 0);
    resource[0] = 0x00;
    resource[1] = 0x03;  // port base 0x300
    driver.Script(kGetResource, Outcome::Ok(resource));
    driver.Script(kOutByte, Outcome::Fail(kStatusIoDeviceError));  // the write's result is not looked at
    EXPECT_EQ(Gp().gp_lcl(""), 0);
    // The port is 0x300 + 6 = 0x306, sent low byte first as 06 03, followed by the value 0x10.
    // Three bytes are given for an input length of 4 because the fourth has no meaning.
    EXPECT_EQ(Log(), (Requests{Request(kGetResource, {}, 16), Expected{kOutByte, {0x06, 0x03, 0x10}, 4, 4}}));

    ASSERT_TRUE(driver.Reset());
    resource[0] = 0xFC;
    resource[1] = 0xFF;  // 0xFFFC + 6 wraps to port 2
    driver.Script(kGetResource, Outcome::Ok(resource));
    EXPECT_EQ(Gp().wgp_lcl("", 0), 0);
    EXPECT_EQ(Log(), (Requests{Request(kGetResource, {}, 16), Expected{kOutByte, {0x02, 0x00, 0x10}, 4, 4}}));
}

// The result is -1 and not the driver's status 60, and without a port base no write is made.
TEST_F(BusControlTest, GoToLocalWithoutAddressesGivesMinus1WhenTheResourcesFail) {
    driver.Script(kGetResource, Outcome::Fail(kStatusDeviceNotReady));
    EXPECT_EQ(Gp().gp_lcl(""), -1);
    EXPECT_EQ(Log(), (Requests{Request(kGetResource, {}, 16)}));
}

TEST_F(BusControlTest, CompletingCommandsWaitForTheDriver) {
    driver.Script(kClearInterface, Outcome::PendFail(kStatusIoDeviceError, 50));
    driver.Script(kLocalLockout, Outcome::PendOk({}, 50));
    driver.Script(kTrigger, Outcome::PendFail(kStatusDeviceNotReady));
    EXPECT_EQ(Gp().gp_cli(), 53);
    EXPECT_EQ(Gp().gp_llo(), 0);
    EXPECT_EQ(Gp().gp_trg("3"), 60);
    const auto log = Log();
    // The four entries are the clear, the lockout, the address list of gp_trg and the trigger, so
    // index 3 is the trigger and index 2 is not checked for pending.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(log[0].pended);
    EXPECT_TRUE(log[1].pended);
    EXPECT_TRUE(log[3].pended);
}

// The failure comes back from the request itself, without a pending phase, and gives the same 60
// that the trigger above gets after its wait.
TEST_F(BusControlTest, RemoteEnableFailsAtOnce) {
    driver.Script(kRemoteEnable, Outcome::Fail(kStatusDeviceNotReady));
    EXPECT_EQ(Gp().gp_ren(), 60);
}

}  // namespace
}  // namespace gpcard_conformance
