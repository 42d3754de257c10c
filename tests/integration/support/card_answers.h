// What a load that found the card sees: the multimeter of gpcard-sim's
// default bench (at address 22) answers its identity query.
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

}  // namespace gpcard::integration
