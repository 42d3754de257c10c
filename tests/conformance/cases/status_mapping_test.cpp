// The driver's NTSTATUS, as Wine turns it into a Win32 error, mapped to the
// library's status: at once and after a wait.
#include "conformance.h"
#include "process_handles.h"

namespace gpcard_conformance {
namespace {

// Feeds one table of driver results through the library and compares the status each call returns.
// The parameterised test runs the table once per completion path, while the plain fixture covers
// calls scripted only with immediate results. Scripts go in before the call that meets them. The
// last test ignores statuses and compares the process's handle count around repeated calls.
struct Mapping {
    int32_t ntstatus;
    int status;
};

// ERROR_GEN_FAILURE, which kStatusUnsuccessful becomes, shares -9 with ERROR_INVALID_PARAMETER.
constexpr Mapping kMappings[] = {
    {kStatusSuccess, 0},           {kStatusDeviceNotReady, 60},  // ERROR_NOT_READY
    {kStatusIoDeviceError, 53},                                  // ERROR_IO_DEVICE
    {kStatusBufferTooSmall, 61},                                 // ERROR_INSUFFICIENT_BUFFER
    {kStatusInvalidParameter, -9},                               // ERROR_INVALID_PARAMETER
    {kStatusUnsuccessful, -9},
};

using StatusMappingTest = CardTestWithParam<Path>;

TEST_P(StatusMappingTest, CompletingRequestsMapTheDriversError) {
    for (const Mapping& m : kMappings) {
        SCOPED_TRACE(::testing::Message() << "NTSTATUS 0x" << std::hex << static_cast<uint32_t>(m.ntstatus));
        // The success row goes through Failing too: its NTSTATUS of 0 ends the request without an
        // error, so 0 is expected.
        driver.Script(kClearInterface, Failing(GetParam(), m.ntstatus));
        driver.Script(kDelay, Failing(GetParam(), m.ntstatus));
        EXPECT_EQ(Gp().gp_cli(), m.status);
        EXPECT_EQ(Gp().gp_delay(1), m.status);
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, StatusMappingTest, ::testing::Values(Path::Immediate, Path::Pending), PathName);

using ImmediateStatusTest = CardTest;

TEST_F(ImmediateStatusTest, ImmediateRequestsMapTheDriversError) {
    for (const Mapping& m : kMappings) {
        SCOPED_TRACE(::testing::Message() << "NTSTATUS 0x" << std::hex << static_cast<uint32_t>(m.ntstatus));
        driver.Script(kRemoteEnable, Outcome::Fail(m.ntstatus));
        EXPECT_EQ(Gp().gp_ren(), m.status);
        if (m.status != 0) {  // a count of 0 and success look alike
            driver.Script(kGetCount, Outcome::Fail(m.ntstatus));
            EXPECT_EQ(Gp().gp_count(), m.status);
        }
    }
}

TEST_F(ImmediateStatusTest, RequestsLeaveNoHandleBehind) {
    const auto before = OwnHandleCount();
    // Two absent counts would compare equal at the end, so without a baseline the test would pass
    // having measured nothing.
    ASSERT_TRUE(before.has_value());
    ASSERT_GT(*before, 0u);
    for (int i = 0; i < 20; ++i) {
        // Even rounds pend and succeed, odd ones pend and fail, so both endings of a wait are
        // counted.
        driver.Script(kWrite, i % 2 ? Outcome::PendFail(kStatusIoDeviceError, 1) : Outcome::PendOk({}, 1));
        driver.Script(kSetAddressList, Outcome::Fail(kStatusDeviceNotReady));
        Gp().gp_wrt("3", "A");
        Gp().gp_wrt("3", "A");
        Gp().gp_ren();
        Gp().gp_cli();
    }
    // One handle lost per round would leave this 20 above the baseline.
    EXPECT_EQ(OwnHandleCount(), before);
}

}  // namespace
}  // namespace gpcard_conformance
