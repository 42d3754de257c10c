// gp_init and the interface information: the probe, the own address it
// stores and sends, and the words of the card's resource record.
#include "card_records.h"
#include "conformance.h"

namespace gpcard_conformance {
namespace {

constexpr auto Resource = gpcard_test_records::CardResourceBytes;

using InitTest = CardTest;

// Each successful gp_init makes two requests: the resource probe, which asks for 16 bytes, then
// kInit with the address as two bytes, low byte first. 0x10006 is cut to 0x0006 and goes out as 06
// 00.
TEST_F(InitTest, ProbesThenSendsTheLow16BitsOfTheOwnAddress) {
    EXPECT_EQ(Gp().gp_init(5, 123, -4), 0);  // the other arguments play no part
    EXPECT_EQ(Gp().gp_init(0x10006, 0, 0), 0);
    EXPECT_EQ(Log(), (Requests{Request(kGetResource, {}, 16), Request(kInit, {0x05, 0x00}),
                               Request(kGetResource, {}, 16), Request(kInit, {0x06, 0x00})}));
    ASSERT_TRUE(driver.Reset());
    // gp_clr shows which address the library holds, because it refuses its own with -1. The second
    // gp_init replaced 5 by 6, so 5 is an ordinary address again, and the driver's Reset does not
    // touch the stored value.
    EXPECT_EQ(Gp().gp_clr("6"), -1);
    EXPECT_EQ(Gp().gp_clr("5"), 0);
}

TEST_F(InitTest, AFailedProbeGivesMinus1AndKeepsTheOldAddress) {
    ASSERT_EQ(Gp().gp_init(5, 0, 0), 0);
    for (Path path : {Path::Immediate, Path::Pending}) {
        SCOPED_TRACE(path == Path::Immediate ? "immediate" : "pending");
        ASSERT_TRUE(driver.Reset());
        driver.Script(kGetResource,
                      Failing(path, path == Path::Immediate ? kStatusDeviceNotReady : kStatusIoDeviceError));
        EXPECT_EQ(Gp().gp_init(7, 0, 0), -1);
        EXPECT_EQ(Log(), (Requests{Request(kGetResource, {}, 16)}));
        // 5 is still refused and 7 accepted, so the new address is stored only once the probe has
        // succeeded. The log above also shows that no kInit follows a failed probe.
        EXPECT_EQ(Gp().gp_clr("5"), -1);
        EXPECT_EQ(Gp().gp_clr("7"), 0);
    }
}

TEST_F(InitTest, AFailedInitKeepsTheNewAddress) {
    driver.Script(kInit, Outcome::Fail(kStatusDeviceNotReady));
    // The probe succeeds here and only kInit fails, giving 60. Address 9 was stored before that
    // request and is not rolled back, hence the -1 below.
    EXPECT_EQ(Gp().gp_init(9, 0, 0), 60);
    EXPECT_EQ(Gp().gp_clr("9"), -1);
}

TEST_F(InitTest, CardInfoHandsOverBaseAndSecondWord) {
    // The true keeps this reply in force for both calls below; a plain script serves one request.
    driver.Script(kGetResource, Outcome::Ok(Resource(0x2E0, 0xBEEF)), true);
    unsigned short first = 0x1111, base = 0, second = 0;
    EXPECT_EQ(Gp().gp_cardinfo(&first, &base, &second), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(base, 0x2E0);
    EXPECT_EQ(second, 0xBEEF);
    base = second = 0;
    EXPECT_EQ(Gp().GetMyCardResource(-1, 12345, 7, &base, &second), 0);
    EXPECT_EQ(base, 0x2E0);
    EXPECT_EQ(second, 0xBEEF);
}

TEST_F(InitTest, CardInfoWritesOnlyTheFirstWordOnFailure) {
    driver.Script(kGetResource, Outcome::Fail(kStatusIoDeviceError));
    // Distinct start values tell an untouched word from a written one: the first word becomes 0
    // even on failure, while the other two keep 0x2222 and 0x3333.
    unsigned short first = 0x1111, base = 0x2222, second = 0x3333;
    EXPECT_EQ(Gp().gp_cardinfo(&first, &base, &second), 53);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(base, 0x2222);
    EXPECT_EQ(second, 0x3333);
}

TEST_F(InitTest, MyAddressAndCountReturnTheDriversValue) {
    driver.Script(kGetMyAddress, Outcome::Ok(Le32(0x12345678)));
    driver.Script(kGetCount, Outcome::Ok(Le32(61)));
    EXPECT_EQ(Gp().gp_myadr(), 0x12345678);
    EXPECT_EQ(Gp().gp_count(), 61);
    // A failed request comes back through the same return value as the data, as its status: buffer
    // too small gives 61, the same number as the count read above.
    driver.Script(kGetMyAddress, Outcome::Fail(kStatusBufferTooSmall));
    EXPECT_EQ(Gp().gp_myadr(), 61);
    EXPECT_EQ(Log(),
              (Requests{Request(kGetMyAddress, {}, 4), Request(kGetCount, {}, 4), Request(kGetMyAddress, {}, 4)}));
}

}  // namespace
}  // namespace gpcard_conformance
