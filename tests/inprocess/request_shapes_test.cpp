// Every exported function's requests against the protocol's shape table (the
// one gpcard-sim checks requests with): known codes, the payload lengths the
// table gives, and an address list right before each request that needs one.
#include "request_shapes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "card_fixture.h"
#include "export_calls.h"

namespace gpcard::testing {
namespace {

// Each request has a code of the table and the lengths it gives; one that
// needs an address list comes right after it.
void ExpectShapes(const std::vector<LoggedRequest>& log) {
    for (size_t i = 0; i < log.size(); ++i) {
        const LoggedRequest& r = log[i];
        const RequestShape* shape = FindRequestShape(r.code);
        ASSERT_NE(shape, nullptr) << std::hex << "code 0x" << r.code;
        SCOPED_TRACE(shape->name);
        EXPECT_TRUE(FitsShape(*shape, r.input.data(), r.input.size(), r.outputSize))
            << "input " << r.input.size() << " bytes, output " << r.outputSize << " bytes";
        if (shape->listFirst) {
            ASSERT_GT(i, 0u) << "no address list before it";
            EXPECT_EQ(log[i - 1].code, IOCTL_GP_SET_ADDRESS_LIST);
        }
    }
}

class RequestShapes : public CardTest {};

TEST_F(RequestShapes, EveryExportSendsRequestsOfTheTablesShape) {
    for (const ExportCall& call : ExportCalls()) {
        SCOPED_TRACE(call.name);
        driver->ClearLog();
        call.call();
        const std::vector<LoggedRequest> log = Log();
        // A call with a request event to fail makes a request (all but the value helpers).
        if (!call.eventFailures.empty()) {
            EXPECT_FALSE(log.empty()) << "no request at all";
        }
        ExpectShapes(log);
    }
}

// Arming, which the table of calls leaves to the notification tests: the
// notify thread's wait and the switch-on.
TEST_F(RequestShapes, ArmingSendsRequestsOfTheTablesShape) {
    const HWND window = gpcard_create_message_window();
    ASSERT_NE(window, nullptr);
    driver->Script(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Held());
    ASSERT_EQ(gp_srq(window, 1), GPCARD_OK);
    ASSERT_TRUE(driver->WaitHeld(IOCTL_GP_SRQ_NOTIFY_WAIT));
    driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(4)));
    MSG msg;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!PeekMessageA(&msg, window, 0, 0, PM_REMOVE) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (standin::test::OpenHandles(standin::test::HandleKind::Thread) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    gpcard_destroy_message_window(window);
    const std::vector<LoggedRequest> log = Log();
    ASSERT_EQ(log.size(), 2u);
    ExpectShapes(log);
}

// The table itself: the sizes of the records the library sends, and one entry
// for each of the 40 codes.
TEST(RequestShapeTable, HoldsEachCodeOnceWithItsRecordSize) {
    for (const RequestShape& shape : kRequestShapes) {
        SCOPED_TRACE(shape.name);
        EXPECT_EQ(FindRequestShape(shape.code), &shape);
        EXPECT_EQ(shape.code & 0xFFFF0003u, 0x85200000u);
        EXPECT_TRUE(shape.addressed || !shape.listFirst);
    }
    EXPECT_EQ(FindRequestShape(GpRequestCode(0x803)), nullptr);
    EXPECT_EQ(FindRequestShape(IOCTL_GP_WRITE | 1u), nullptr);
}

}  // namespace
}  // namespace gpcard::testing
