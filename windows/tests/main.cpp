// The Windows test program: loads gpcard.dll as an application would, then
// runs the cases.  Run the NoCard cases before the test driver is installed
// and the others after (windows/run-wine-tests.sh does both).
#include <gtest/gtest.h>

#include "gpcard_module.h"

namespace {

class GpcardEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        ASSERT_NE(gpcard_conformance::GpcardModule(), nullptr)
            << "LoadLibraryA(\"gpcard.dll\") failed, error " << GetLastError();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new GpcardEnvironment);
    return RUN_ALL_TESTS();
}
