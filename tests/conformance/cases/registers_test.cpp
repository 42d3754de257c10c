// Port access: the records sent, the 16-bit results, and statuses cut to 16 bits.
#include "conformance.h"

namespace gpcard_conformance {
namespace {

using RegistersTest = CardTest;

TEST_F(RegistersTest, WritesSendPortAndValueAndReturnTheValue) {
    EXPECT_EQ(Gp().OutPort(0x2E6, 0x2A5), 0x2A5);
    EXPECT_EQ(Gp().wOutPort(0x2E6, 0x2A5), 0x2A5);
    EXPECT_EQ(Gp().OutPort(0x12345, 0x41), 0x41);  // only the port's low 16 bits count
    // The byte write's fourth byte carries no meaning.
    EXPECT_EQ(Log(), (Requests{{kOutByte, {0xE6, 0x02, 0xA5}, 4, 4},
                               Request(kOutWord, {0xE6, 0x02, 0xA5, 0x02}, 4),
                               {kOutByte, {0x45, 0x23, 0x41}, 4, 4}}));
}

TEST_F(RegistersTest, ReadsReturnTheDataWidenedTo16Bits) {
    driver.Script(kInByte, Outcome::Ok({0xFF}));
    driver.Script(kInWord, Outcome::Ok({0x34, 0x12}));
    EXPECT_EQ(Gp().InPort(0x102E6), 0x00FF);  // only the port's low 16 bits count
    EXPECT_EQ(Gp().wInPort(0x2E7), 0x1234);
    EXPECT_EQ(Log(), (Requests{Request(kInByte, {0xE6, 0x02}, 1), Request(kInWord, {0xE7, 0x02}, 2)}));
}

TEST_F(RegistersTest, FailuresGiveTheStatusCutTo16Bits) {
    const struct {
        int32_t status;
        unsigned short result;
    } cases[] = {
        {kStatusIoDeviceError, 0x0035},    {kStatusDeviceNotReady, 0x003C},       {kStatusBufferTooSmall, 0x003D},
        {kStatusInvalidParameter, 0xFFF7}, {kStatusInvalidDeviceRequest, 0xFFF7},  // ERROR_INVALID_FUNCTION
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        for (uint32_t function : {kInByte, kInWord, kOutByte, kOutWord})
            driver.Script(function, Outcome::Fail(c.status));
        EXPECT_EQ(Gp().InPort(1), c.result);
        EXPECT_EQ(Gp().wInPort(1), c.result);
        EXPECT_EQ(Gp().OutPort(1, 0x41), c.result);
        EXPECT_EQ(Gp().wOutPort(1, 0x41), c.result);
    }
}

}  // namespace
}  // namespace gpcard_conformance
