// Driver faults: no card at load, a card that cannot be opened, a driver
// process that dies with requests outstanding and a notify thread waiting,
// and malformed replies.  Every call then returns its status (-9 as each
// function reports it) without hanging, and a new load after the driver is
// back finds the card again.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "export_calls.h"
#include "loaded_card.h"
#include "request_shapes.h"
#include "socket_driver_process.h"
#include "watchdog.h"

namespace gpcard::testing {
namespace {

using standin::test::HandleKind;
using standin::test::OpenHandles;

class DriverFaultTest : public ::testing::Test {
   protected:
    void SetUp() override {
        standin::UnregisterAllDevices();
        standin::test::ClearFaults();
        deviceDir = MakeDeviceDirectory();
        ASSERT_FALSE(deviceDir.empty());
        window = gpcard_create_message_window();
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        Unload();
        gpcard_destroy_message_window(window);
        standin::UnregisterAllDevices();
        EXPECT_TRUE(NotifyThreadsEnded());
        EXPECT_EQ(OpenHandles(HandleKind::Any), 0u) << "handles left behind";
    }

    void Load() {
        SetOwnAddress(0);
        DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
        loaded = true;
    }
    void Unload() {
        if (loaded) DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        loaded = false;
    }
    bool CardOpen() const { return g_hDevice != nullptr && g_hDevice != INVALID_HANDLE_VALUE; }

    // Every exported function gives its no-device result, and returns.
    void ExpectEveryCallFailsAsWithoutDevice() {
        for (const ExportCall& call : ExportCalls()) {
            SetOwnAddress(0);
            Watchdog watchdog(call.name);
            EXPECT_EQ(call.call(), call.noDevice) << call.name;
        }
        // Arming: the thread's wait fails at once (notice 8), notification on
        // fails, and it is turned off again.
        {
            Watchdog watchdog("gp_srq(window, 1)");
            EXPECT_EQ(gp_srq(window, 1), -4);
        }
        ExpectNotice(GP_SRQ_NOTICE_FAILED);
        EXPECT_TRUE(NotifyThreadsEnded());
    }

    void ExpectNotice(WPARAM notice) {
        MSG msg{};
        ASSERT_TRUE(WaitUntil([&] { return PeekMessageA(&msg, window, 0, 0, PM_REMOVE) != FALSE; })) << "no WM_GP_SRQ";
        EXPECT_EQ(msg.message, WM_GP_SRQ);
        EXPECT_EQ(msg.wParam, notice);
        EXPECT_FALSE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) << "more than one message";
    }

    // A load step that finds the driver behind the socket and a request that
    // goes through.
    void ExpectCardFoundAndWorking() {
        Load();
        ASSERT_TRUE(CardOpen());
        Watchdog watchdog("gp_cli after reload");
        EXPECT_EQ(gp_cli(), 0);
        EXPECT_EQ(gp_wrt("3", "ABC"), 0);
    }

    std::string deviceDir;
    HWND window = nullptr;
    bool loaded = false;
};

TEST_F(DriverFaultTest, NoCardAtLoadThenALaterLoadFindsIt) {
    Load();
    EXPECT_EQ(g_hDevice, nullptr);
    ExpectEveryCallFailsAsWithoutDevice();
    Unload();

    auto driver = std::make_shared<FakeDriver>();
    standin::RegisterDevice(kCardInterfaceClass, kCardPath, driver);
    Load();
    ASSERT_TRUE(CardOpen());
    EXPECT_EQ(gp_cli(), 0);
    EXPECT_EQ(driver->Codes(), std::vector<DWORD>{IOCTL_GP_CLEAR_INTERFACE});
}

TEST_F(DriverFaultTest, CardThatCannotBeOpenedThenALaterLoadOpensIt) {
    auto driver = std::make_shared<FakeDriver>();
    driver->openError = ERROR_ACCESS_DENIED;
    standin::RegisterDevice(kCardInterfaceClass, kCardPath, driver);
    Load();
    EXPECT_EQ(g_hDevice, INVALID_HANDLE_VALUE);
    ExpectEveryCallFailsAsWithoutDevice();
    EXPECT_TRUE(driver->Log().empty());
    Unload();

    driver->openError = ERROR_SUCCESS;
    Load();
    ASSERT_TRUE(CardOpen());
    EXPECT_EQ(gp_cli(), 0);
}

TEST_F(DriverFaultTest, DriverThatFailsEveryRequestWithAnUnknownError) {
    auto driver = std::make_shared<FakeDriver>();
    for (const RequestShape& shape : kRequestShapes)
        driver->Script(shape.code, Outcome::Fail(ERROR_DEVICE_NOT_CONNECTED));
    standin::RegisterDevice(kCardInterfaceClass, kCardPath, driver);
    Load();
    ASSERT_TRUE(CardOpen());
    ExpectEveryCallFailsAsWithoutDevice();
}

TEST_F(DriverFaultTest, DriverProcessDiesWithRequestsOutstandingAndTheNotifyThreadWaiting) {
    auto process = std::make_unique<SocketDriverProcess>(
        deviceDir,
        std::vector<std::string>{"hold=" + std::to_string(IOCTL_GP_READ), "hold=" + std::to_string(IOCTL_GP_WAIT_SRQ),
                                 "hold=" + std::to_string(IOCTL_GP_SRQ_NOTIFY_WAIT)});
    ASSERT_TRUE(process->ready());
    Load();
    ASSERT_TRUE(CardOpen());
    EXPECT_EQ(gp_cli(), 0);

    char buffer[16] = {};
    auto read = std::async(std::launch::async, [&] { return gp_red("3", buffer, sizeof buffer); });
    auto wait = std::async(std::launch::async, [] { return gp_wsrq(10); });
    EXPECT_EQ(gp_srq(window, 1), 0);
    ASSERT_TRUE(process->WaitForRequest(IOCTL_GP_READ));
    ASSERT_TRUE(process->WaitForRequest(IOCTL_GP_WAIT_SRQ));
    ASSERT_TRUE(process->WaitForRequest(IOCTL_GP_SRQ_NOTIFY_WAIT));

    process->Kill();
    {
        Watchdog watchdog("requests outstanding when the driver died");
        EXPECT_EQ(read.get(), -9);
        EXPECT_EQ(wait.get(), -9);
    }
    ExpectNotice(GP_SRQ_NOTICE_FAILED);
    EXPECT_TRUE(NotifyThreadsEnded());
    for (char c : buffer) EXPECT_EQ(c, 0) << "nothing was delivered";

    ExpectEveryCallFailsAsWithoutDevice();
    Unload();
    EXPECT_EQ(OpenHandles(HandleKind::Any), 1u) << "only the test's window is left";

    // The driver is back: a new load step finds the card again.
    process = std::make_unique<SocketDriverProcess>(deviceDir, std::vector<std::string>{});
    ASSERT_TRUE(process->ready());
    ExpectCardFoundAndWorking();
}

// The unload step closes the device while another thread's request is still
// in the driver (a driver process that never answers it, an in-process driver
// that keeps it pending): the request ends as aborted, so the call returns -9
// with nothing delivered, and nothing is left open.  The load after it works.
TEST_F(DriverFaultTest, UnloadingWhileAnotherThreadIsInAHeldRequestEndsThatCall) {
    for (const bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "driver process" : "in-process driver");
        std::unique_ptr<SocketDriverProcess> process;
        std::shared_ptr<FakeDriver> driver;
        if (socket) {
            process = std::make_unique<SocketDriverProcess>(
                deviceDir, std::vector<std::string>{"hold=" + std::to_string(IOCTL_GP_READ)});
            ASSERT_TRUE(process->ready());
        } else {
            driver = std::make_shared<FakeDriver>();
            driver->Script(IOCTL_GP_READ, Outcome::Parked());
            standin::RegisterDevice(kCardInterfaceClass, kCardPath, driver);
        }
        Load();
        ASSERT_TRUE(CardOpen());

        char buffer[16] = {};
        auto read = std::async(std::launch::async, [&] { return gp_red("3", buffer, sizeof buffer); });
        ASSERT_TRUE(socket ? process->WaitForRequest(IOCTL_GP_READ) : driver->WaitParked(1));
        {
            Watchdog watchdog("the held call after the unload step");
            Unload();
            EXPECT_EQ(read.get(), -9);
        }
        if (driver) {
            // The driver's own late answer reaches nothing.
            for (ParkedRequest& parked : driver->TakeParked()) parked.Finish(Outcome::Ok(Bytes{'L', 'A', 'T', 'E'}));
        }
        for (char c : buffer) EXPECT_EQ(c, 0) << "nothing was delivered";
        EXPECT_EQ(OpenHandles(HandleKind::Any), 1u) << "only the test's window is left";

        ExpectCardFoundAndWorking();
        Unload();
        standin::UnregisterAllDevices();
    }
}

TEST_F(DriverFaultTest, NoDriverBehindTheSocketAtLoad) {
    auto process = std::make_unique<SocketDriverProcess>(deviceDir, std::vector<std::string>{});
    ASSERT_TRUE(process->ready());
    process->Kill();  // the socket stays, nobody answers it
    Load();
    EXPECT_FALSE(CardOpen());
    ExpectEveryCallFailsAsWithoutDevice();
    Unload();

    process = std::make_unique<SocketDriverProcess>(deviceDir, std::vector<std::string>{});
    ASSERT_TRUE(process->ready());
    ExpectCardFoundAndWorking();
}

TEST_F(DriverFaultTest, StaleSocketThatSortsFirstLeavesTheLiveCardFound) {
    // A driver that ended before left its socket file under a name before card0's.
    const std::string stale = deviceDir + "/" + kCardClassDirectory + "/0-stale";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(stale.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, stale.c_str(), stale.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);

    auto process = std::make_unique<SocketDriverProcess>(deviceDir, std::vector<std::string>{});
    ASSERT_TRUE(process->ready());
    ExpectCardFoundAndWorking();
}

TEST_F(DriverFaultTest, MalformedRepliesEndTheConnectionAndEveryCallReturns) {
    const struct {
        const char* kind;
        int read;   // the read's result
        int after;  // a later request's
    } cases[] = {
        {"pend", 0, 0},  // well formed: pending, then completed
        {"unknown-id", -9, -9},
        {"long-count", -9, -9},
        {"bad-kind", -9, -9},
        {"pending-count", -9, -9},
        {"pending-twice", -9, -9},
        {"cut-header", -9, -9},
        {"cut-output", -9, -9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string code = std::to_string(IOCTL_GP_READ_1);
        const std::string rule =
            std::string(c.kind) == "pend" ? "pend=" + code : "bad=" + std::string(c.kind) + "@" + code;
        SocketDriverProcess process(deviceDir, {rule});
        ASSERT_TRUE(process.ready());
        Load();
        ASSERT_TRUE(CardOpen());
        char buffer[8] = {};
        {
            Watchdog watchdog(std::string("gp_red1 with ") + c.kind);
            EXPECT_EQ(gp_red1(buffer, sizeof buffer), c.read);
            EXPECT_EQ(gp_cli(), c.after);
        }
        Unload();
        EXPECT_EQ(OpenHandles(HandleKind::Any), 1u);
    }
}

// A finished request that carries ERROR_IO_PENDING as its error would look
// pending to the library, which would then wait for a completion that never
// comes: the stand-in takes it as a protocol fault (the watchdog ends a hang).
TEST_F(DriverFaultTest, ACompletedReplyWithThePendingErrorEndsTheConnection) {
    SocketDriverProcess process(deviceDir, {"bad=pending-error@" + std::to_string(IOCTL_GP_READ_1)});
    ASSERT_TRUE(process.ready());
    Load();
    ASSERT_TRUE(CardOpen());
    char buffer[8] = {};
    Watchdog watchdog("gp_red1 answered with the pending error", std::chrono::seconds(10));
    EXPECT_EQ(gp_red1(buffer, sizeof buffer), -9);
    EXPECT_EQ(gp_cli(), -9);
}

}  // namespace
}  // namespace gpcard::testing
