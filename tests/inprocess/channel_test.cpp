// Finding and opening the card, issuing requests, and mapping their outcome.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "channel/request.h"

namespace gpcard::testing {
namespace {

using standin::test::FailNext;
using standin::test::HandleKind;
using standin::test::HideEntry;
using standin::test::OpenHandles;
using standin::test::Service;

class LookupTest : public ::testing::Test {
   protected:
    void SetUp() override {
        UseEmptyDeviceDirectory();
        standin::UnregisterAllDevices();
        standin::test::ClearFaults();
    }
    void TearDown() override {
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        standin::UnregisterAllDevices();
        standin::test::ClearFaults();
    }
    std::shared_ptr<FakeDriver> AddCard(const std::string& path = kCardPath) {
        auto d = std::make_shared<FakeDriver>();
        standin::RegisterDevice(kCardInterfaceClass, path, d);
        return d;
    }
};

struct LookupFault {
    const char* what;
    void (*inject)();
    int32_t expected;
};

TEST_F(LookupTest, EachFailingStepEndsTheLookupWithItsValueAndReleasesWhatItHeld) {
    const LookupFault faults[] = {
        {"no SETUPAPI module", [] { FailNext(Service::GetModuleHandleA, 1); }, -1},
        {"no enumeration entry",
         [] {
             HideEntry("SetupDiEnumDeviceInterfaces");
             HideEntry("SetupDiEnumInterfaceDevice");
         },
         -2},
        {"no detail entry",
         [] {
             HideEntry("SetupDiGetDeviceInterfaceDetailA");
             HideEntry("SetupDiGetInterfaceDeviceDetailA");
         },
         -3},
        {"no device set", [] { FailNext(Service::SetupDiGetClassDevsA, 1); }, -4},
        {"no interface", [] { FailNext(Service::SetupDiEnumDeviceInterfaces, 1, 0, ERROR_NO_MORE_ITEMS); }, -5},
        {"size query fails otherwise",
         [] { FailNext(Service::SetupDiGetDeviceInterfaceDetailA, 1, 0, ERROR_INVALID_PARAMETER); }, -6},
        {"no heap block", [] { FailNext(Service::LocalAlloc, 1); }, -6},
        {"detail fails", [] { FailNext(Service::SetupDiGetDeviceInterfaceDetailA, 1, 1); }, -7},
    };
    AddCard();
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        standin::test::ClearFaults();
        fault.inject();
        char path[MAX_PATH];
        std::memset(path, 'x', sizeof path);
        EXPECT_EQ(FindDevicePath(path, MAX_PATH), fault.expected);
        EXPECT_EQ(OpenHandles(HandleKind::DeviceInfoSet), 0u);
    }
}

TEST_F(LookupTest, OlderEntryNamesServeWhenTheCurrentOnesAreAbsent) {
    AddCard();
    HideEntry("SetupDiEnumDeviceInterfaces");
    HideEntry("SetupDiGetDeviceInterfaceDetailA");
    char path[MAX_PATH];
    ASSERT_EQ(FindDevicePath(path, MAX_PATH), 0);
    EXPECT_STREQ(path, kCardPath);
}

TEST_F(LookupTest, PathOf259CharactersFitsAndTheRestOfTheBufferIsNul) {
    const std::string long_path = "\\\\?\\" + std::string(255, 'p');
    ASSERT_EQ(long_path.size(), 259u);
    AddCard(long_path);
    char path[MAX_PATH];
    std::memset(path, 'x', sizeof path);
    ASSERT_EQ(FindDevicePath(path, MAX_PATH), 0);
    EXPECT_EQ(std::string(path), long_path);

    standin::UnregisterAllDevices();
    AddCard("\\\\?\\ab");
    std::memset(path, 'x', sizeof path);
    ASSERT_EQ(FindDevicePath(path, MAX_PATH), 0);
    for (size_t i = 6; i < sizeof path; ++i) ASSERT_EQ(path[i], '\0') << i;
}

TEST_F(LookupTest, PathTooLongForTheBufferIsRefusedAndTheCardCountsAsMissing) {
    AddCard("\\\\?\\" + std::string(256, 'p'));
    char path[MAX_PATH];
    EXPECT_LT(FindDevicePath(path, MAX_PATH), 0);
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    EXPECT_EQ(g_hDevice, nullptr);
}

TEST_F(LookupTest, WithoutACardTheLibraryLoadsAndEveryRequestFails) {
    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE);
    EXPECT_EQ(g_hDevice, nullptr);
    EXPECT_EQ(gp_cli(), -9);
    EXPECT_EQ(gp_ren(), -9);
    EXPECT_EQ(gp_init(5, 0, 0), -1);
    EXPECT_EQ(InPort(0x300), 0xFFF7);
    EXPECT_EQ(gp_wrt("3", "x"), -9);  // the addressing request fails first
    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE);
    EXPECT_EQ(OpenHandles(HandleKind::Any), 0u);
}

TEST_F(LookupTest, CardThatCannotBeOpenedLeavesTheFailureValueAndRequestsFail) {
    auto card = AddCard();
    card->openError = 5;  // access denied
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    EXPECT_EQ(g_hDevice, INVALID_HANDLE_VALUE);
    EXPECT_EQ(gp_cli(), -9);
    EXPECT_TRUE(card->Log().empty());
}

TEST_F(LookupTest, OnlyTheFirstEnumeratedCardIsUsed) {
    auto first = AddCard("\\\\?\\first");
    auto second = AddCard("\\\\?\\second");
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    EXPECT_EQ(gp_cli(), 0);
    EXPECT_EQ(first->Codes(), std::vector<DWORD>{IOCTL_GP_CLEAR_INTERFACE});
    EXPECT_TRUE(second->Log().empty());
}

TEST_F(LookupTest, ThreadNotificationsChangeNothing) {
    AddCard();
    EXPECT_EQ(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr), TRUE);
    EXPECT_EQ(g_hDevice, nullptr);
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    const HANDLE opened = g_hDevice;
    EXPECT_EQ(DllMain(nullptr, DLL_THREAD_DETACH, nullptr), TRUE);
    EXPECT_EQ(g_hDevice, opened);
    EXPECT_EQ(OpenHandles(HandleKind::File), 1u);
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    EXPECT_EQ(OpenHandles(HandleKind::File), 0u);
}

TEST(MapSystemError, GivesTheStatusOfEachSystemError) {
    const std::pair<DWORD, int32_t> table[] = {
        {0, 0},  {996, 0}, {997, 0},   {21, 60},   {122, 61}, {1117, 53},
        {1, -9}, {87, -9}, {1118, -9}, {1167, -9}, {995, -9}, {6, -9},
    };
    for (auto [error, status] : table) EXPECT_EQ(MapSystemError(error), status) << error;
}

using RequestTest = CardTest;

struct StyleCase {
    const char* what;
    Outcome outcome;
    int32_t status;
};

TEST_F(RequestTest, BothStylesMapImmediatePendingAndFailedOutcomes) {
    const StyleCase cases[] = {
        {"success at once", Outcome::Ok(), 0},
        {"success after pending", Outcome::PendOk(), 0},
        {"not ready at once", Outcome::Fail(ERROR_NOT_READY), 60},
        {"buffer at once", Outcome::Fail(ERROR_INSUFFICIENT_BUFFER), 61},
        {"device error after pending", Outcome::PendFail(ERROR_IO_DEVICE), 53},
        {"other error at once", Outcome::Fail(ERROR_INVALID_PARAMETER), -9},
        {"other error after pending", Outcome::PendFail(ERROR_INVALID_FUNCTION), -9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver->Script(IOCTL_GP_CLEAR_INTERFACE, c.outcome);
        driver->Script(IOCTL_GP_REMOTE_ENABLE, c.outcome);
        EXPECT_EQ(gp_cli(), c.status);
        // An immediate-style request that the driver pends anyway is waited
        // for: its real outcome counts, not the 0 of ERROR_IO_PENDING.
        EXPECT_EQ(gp_ren(), c.status);
    }
    EXPECT_EQ(OpenHandles(HandleKind::Event), 0u);
}

TEST_F(RequestTest, TransferredCountIsTheDriversOnBothPaths) {
    uint8_t buffer[32] = {};
    for (auto outcome : {Outcome::Ok(Bytes(7, 0xAB)), Outcome::PendOk(Bytes(7, 0xAB))}) {
        driver->Script(IOCTL_GP_READ_1, outcome);
        DWORD transferred = 12345;
        EXPECT_EQ(IssueForStatus(IOCTL_GP_READ_1, {nullptr, 0, buffer, sizeof buffer}, &transferred), 0);
        EXPECT_EQ(transferred, 7u);
        EXPECT_EQ(buffer[6], 0xAB);
        EXPECT_EQ(buffer[7], 0x00);
    }
}

TEST_F(RequestTest, NoEventIsLeftAfterManyFailedAndSuccessfulRequests) {
    const size_t before = OpenHandles(HandleKind::Any);
    driver->ScriptOnce(IOCTL_GP_CLEAR_INTERFACE, Outcome::PendFail(ERROR_IO_DEVICE));
    driver->ScriptOnce(IOCTL_GP_CLEAR_INTERFACE, Outcome::Fail(ERROR_NOT_READY));
    driver->ScriptOnce(IOCTL_GP_CLEAR_INTERFACE, Outcome::PendOk());
    for (int i = 0; i < 50; ++i) gp_cli();
    EXPECT_EQ(OpenHandles(HandleKind::Event), 0u);
    EXPECT_EQ(OpenHandles(HandleKind::Any), before);
}

TEST_F(RequestTest, WithoutAnEventTheRequestIsNotIssued) {
    FailNext(Service::CreateEventA, 1);
    EXPECT_EQ(gp_cli(), -1);
    EXPECT_TRUE(driver->Log().empty());
    EXPECT_EQ(gp_cli(), 0);
}

TEST_F(RequestTest, FailedWaitCancelsThePendingRequestSoNothingIsWrittenAfterReturn) {
    driver->Script(IOCTL_GP_READ_1, Outcome::PendOk(Bytes(8, 0x5A)));
    FailNext(Service::WaitForSingleObject, 1);
    char buffer[8] = {};
    EXPECT_EQ(gp_red1(buffer, sizeof buffer), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the driver's late completion
    for (char c : buffer) EXPECT_EQ(c, 0);
    EXPECT_EQ(OpenHandles(HandleKind::Event), 0u);
}

// The driver may end the request between the device-control call and the
// failed wait, with any error: ERROR_IO_INCOMPLETE too, which is also what
// GetOverlappedResult says of a request still pending.  The cancel then finds
// nothing to end, and the wait must still end at once with -1.
TEST_F(RequestTest, FailedWaitEndsWhenTheDriverEndedTheRequestBeforeTheCancel) {
    for (const DWORD error : {ERROR_SUCCESS, ERROR_IO_DEVICE, ERROR_IO_INCOMPLETE}) {
        SCOPED_TRACE(error);
        driver->ScriptOnce(IOCTL_GP_CLEAR_INTERFACE, Outcome::Parked());
        const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        std::promise<int32_t> status;
        std::future<int32_t> ended = status.get_future();
        std::thread caller([&] {
            DWORD count = 0;
            const BOOL issued =
                DeviceIoControl(g_hDevice, IOCTL_GP_CLEAR_INTERFACE, nullptr, 0, nullptr, 0, &count, &overlapped);
            std::vector<ParkedRequest> parked = driver->TakeParked();
            if (issued || parked.size() != 1) {
                status.set_value(1000);  // not the pending request this test is about
                return;
            }
            parked[0].Finish(Outcome::Fail(error));
            FailNext(Service::WaitForSingleObject, 1);
            SetLastError(ERROR_IO_PENDING);
            bool succeeded = true;
            status.set_value(AwaitRequest(issued, &overlapped, &count, &succeeded));
        });
        // Only a drain that never ends runs into this bound.
        const bool returned = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the failed wait never ended";
        if (!returned) std::atomic_ref<ULONG_PTR>(overlapped.Internal).store(0);  // lets the drain end
        caller.join();
        if (returned) {
            EXPECT_EQ(ended.get(), -1);
        }
        CloseHandle(event);
    }
    EXPECT_EQ(OpenHandles(HandleKind::Event), 0u);
}

}  // namespace
}  // namespace gpcard::testing
