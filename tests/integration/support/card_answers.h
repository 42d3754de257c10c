// What a load that found the card sees: the multimeter of gpcard-sim's
// default bench (at address 22) answers its identity query; and what a load
// that found none sees: every call -9.
#pragma once

#include <gtest/gtest.h>

#include "gpcard_library.h"

namespace gpcard::integration {

inline void ExpectTheMultimeterAnswers(GpcardLibrary& gp) {
    ASSERT_TRUE(gp.ok()) << gp.error();
    EXPECT_EQ(gp.gp_cli(), 0);
    ASSERT_EQ(gp.gp_wrt("22", "*IDN?"), 0);
    char buffer[64] = {};
    EXPECT_EQ(gp.gp_red("22", buffer, sizeof buffer - 1), 0);
    EXPECT_STREQ(buffer, "GPCARD,DMM-1000,SIM00022,1.0\n");
}

inline void ExpectNoCard(GpcardLibrary& gp) {
    constexpr unsigned short kNoCard = 0xFFF7;  // -9 cut to 16 bits
    ASSERT_TRUE(gp.ok()) << gp.error();
    EXPECT_EQ(gp.gp_cli(), GPCARD_SYSTEM_ERROR);
    EXPECT_EQ(gp.gp_wrt("22", "*IDN?"), GPCARD_SYSTEM_ERROR);
    char buffer[8];
    EXPECT_EQ(gp.gp_red("22", buffer, sizeof buffer), GPCARD_SYSTEM_ERROR);
    EXPECT_EQ(gp.InPort(0x2E2), kNoCard);
}

}  // namespace gpcard::integration
