// The third back end's one difference of set-up: simulation/gpcard.dll
// connects to its card at the first request, not when it is loaded, so one
// request is made before any case runs, and the cases find the card's
// connection there as they find the kernel driver's handle open from load.
#include <gtest/gtest.h>

#include "gpcard_module.h"

namespace {

class ConnectedCard : public ::testing::Environment {
   public:
    void SetUp() override { ASSERT_EQ(gpcard_conformance::Gp().gp_cli(), 0) << "no simulated card over TCP"; }
};

const auto* const kConnectedCard = ::testing::AddGlobalTestEnvironment(new ConnectedCard);

}  // namespace
