// Names the cases of a parameterised test by their `name` member.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace gpcard::integration {

struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& c) const {
        return c.param.name;
    }
};

}  // namespace gpcard::integration
