// The fault hooks: every service fails as Windows makes it fail, after the
// skipped calls and for the given count, and the counts of open handles.
#include <functional>

#include "platform/standin/driver.h"
#include "platform/standin/test_hooks.h"
#include "standin_test_support.h"

namespace {

using gpcard::standin::test::ClearFaults;
using gpcard::standin::test::FailNext;
using gpcard::standin::test::HandleKind;
using gpcard::standin::test::HideEntry;
using gpcard::standin::test::OpenHandles;
using gpcard::standin::test::Service;
using standin_test::kTestClass;

// The tests below only open and close the device and send it no request. One that did arrive would
// be completed with 0 inside Dispatch, so nothing could stay pending.
class NullDriver : public gpcard::standin::DeviceDriver {
    void Dispatch(const gpcard::standin::IoRequest&, gpcard::standin::IoCompletion completion) override {
        completion.Complete(0);
    }
};

// Returns at once, so the wait in the CreateThread case ends quickly.
DWORD WINAPI Noop(LPVOID) { return 0; }

// SetUp registers one device under kTestClass. The set, enumeration, detail and CreateFileA calls
// all depend on it, since without it even the calls with no fault armed would fail.
class FaultHooks : public ::testing::Test {
   protected:
    void SetUp() override {
        gpcard::standin::RegisterDevice(kTestClass, "/inprocess/hooks", std::make_shared<NullDriver>());
    }
    // Faults are armed through free functions, not through an object the test owns, so they must
    // be cleared here. ArmingOneServiceLeavesTheOthersAlone arms 100 failures and uses one, which
    // leaves 99 to drop.
    void TearDown() override {
        ClearFaults();
        gpcard::standin::UnregisterAllDevices();
    }
};

// Each call returns true when it succeeded, cleaning up what it made.
struct ServiceCase {
    // The call must reach this service exactly once per run. FailNext counts calls to the service,
    // so a second one inside the same run would shift the expected pass and fail pattern.
    Service service;
    // What GetLastError must give when FailNext is called without an error of its own.
    DWORD natural_error;
    std::function<bool()> call;
};

std::vector<ServiceCase> Cases() {
    auto with_set = [](const std::function<bool(HDEVINFO, SP_DEVICE_INTERFACE_DATA&)>& use) {
        HDEVINFO set = SetupDiGetClassDevsA(&kTestClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        const bool ok = use(set, data);
        SetupDiDestroyDeviceInfoList(set);
        return ok;
    };
    return {
        {Service::LocalAlloc, ERROR_NOT_ENOUGH_MEMORY,
         [] {
             void* p = LocalAlloc(LPTR, 8);
             LocalFree(p);
             return p != nullptr;
         }},
        {Service::CreateEventA, ERROR_NOT_ENOUGH_MEMORY,
         [] {
             HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
             if (e) CloseHandle(e);
             return e != nullptr;
         }},
        {Service::CreateThread, ERROR_NOT_ENOUGH_MEMORY,
         [] {
             HANDLE t = CreateThread(nullptr, 0, Noop, nullptr, 0, nullptr);
             if (t) {
                 WaitForSingleObject(t, 10000);
                 CloseHandle(t);
             }
             return t != nullptr;
         }},
        {Service::WaitForSingleObject, ERROR_INVALID_HANDLE,
         [] {
             HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
             const DWORD r = WaitForSingleObject(e, 0);
             CloseHandle(e);
             return r == WAIT_OBJECT_0;  // WAIT_FAILED when injected
         }},
        {Service::GetModuleHandleA, ERROR_MOD_NOT_FOUND, [] { return GetModuleHandleA("SETUPAPI.DLL") != nullptr; }},
        {Service::SetupDiGetClassDevsA, ERROR_NOT_ENOUGH_MEMORY,
         [] {
             HDEVINFO s = SetupDiGetClassDevsA(&kTestClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
             if (s == INVALID_HANDLE_VALUE) return false;
             SetupDiDestroyDeviceInfoList(s);
             return true;
         }},
        {Service::SetupDiEnumDeviceInterfaces, ERROR_NO_MORE_ITEMS,
         [with_set] {
             return with_set([](HDEVINFO s, SP_DEVICE_INTERFACE_DATA& d) {
                 return SetupDiEnumDeviceInterfaces(s, nullptr, &kTestClass, 0, &d) == TRUE;
             });
         }},
        {Service::SetupDiGetDeviceInterfaceDetailA, ERROR_INVALID_PARAMETER,
         [with_set] {
             return with_set([](HDEVINFO s, SP_DEVICE_INTERFACE_DATA& d) {
                 SetupDiEnumDeviceInterfaces(s, nullptr, &kTestClass, 0, &d);
                 char block[128];
                 auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block);
                 detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
                 return SetupDiGetDeviceInterfaceDetailA(s, &d, detail, sizeof block, nullptr, nullptr) == TRUE;
             });
         }},
        {Service::CreateFileA, ERROR_FILE_NOT_FOUND,
         [] {
             HANDLE f = CreateFileA("/inprocess/hooks", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
             if (f == INVALID_HANDLE_VALUE) return false;
             CloseHandle(f);
             return true;
         }},
    };
}

TEST_F(FaultHooks, EachServiceFailsAfterTheSkippedCallsForTheGivenCount) {
    const std::size_t open_before = OpenHandles(HandleKind::Any);
    for (const ServiceCase& c : Cases()) {
        SCOPED_TRACE(static_cast<int>(c.service));
        ASSERT_TRUE(c.call());
        FailNext(c.service, 2, 1);
        EXPECT_TRUE(c.call());  // skipped
        SetLastError(0);
        EXPECT_FALSE(c.call());  // first failure, with the natural error
        EXPECT_EQ(GetLastError(), c.natural_error);
        EXPECT_FALSE(c.call());
        EXPECT_TRUE(c.call());  // count used up

        FailNext(c.service, 1, 0, 1234);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), 1234u);

        FailNext(c.service, 5);
        ClearFaults();
        EXPECT_TRUE(c.call());
    }
    EXPECT_EQ(OpenHandles(HandleKind::Any), open_before);
}

TEST_F(FaultHooks, ArmingOneServiceLeavesTheOthersAlone) {
    FailNext(Service::CreateEventA, 100);
    void* block = LocalAlloc(LPTR, 4);
    EXPECT_NE(block, nullptr);
    LocalFree(block);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
}

TEST_F(FaultHooks, HiddenEntryIsNotFoundUntilCleared) {
    HMODULE setupapi = GetModuleHandleA("SETUPAPI.DLL");
    HideEntry("SetupDiEnumDeviceInterfaces");
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(setupapi, "SetupDiEnumDeviceInterfaces"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // A different entry of the same module still resolves, so hiding goes by name and not by
    // module.
    EXPECT_NE(GetProcAddress(setupapi, "SetupDiEnumInterfaceDevice"), nullptr);
    ClearFaults();
    EXPECT_NE(GetProcAddress(setupapi, "SetupDiEnumDeviceInterfaces"), nullptr);
}

TEST_F(FaultHooks, OpenHandlesCountsEachKind) {
    // Any, events and threads are compared with a starting count, while files, sets and windows
    // are expected to start from zero.
    const std::size_t any = OpenHandles(HandleKind::Any);
    const std::size_t events = OpenHandles(HandleKind::Event);
    const std::size_t threads = OpenHandles(HandleKind::Thread);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE file = CreateFileA("/inprocess/hooks", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    HDEVINFO set = SetupDiGetClassDevsA(&kTestClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // Keeps the thread running, and so its handle in use, until the counts have been checked.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID e) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(e), 10000); }, release, 0,
        nullptr);
    HWND window = gpcard_create_message_window();
    EXPECT_EQ(OpenHandles(HandleKind::Event), events + 2);
    EXPECT_EQ(OpenHandles(HandleKind::File), 1u);
    EXPECT_EQ(OpenHandles(HandleKind::DeviceInfoSet), 1u);
    EXPECT_EQ(OpenHandles(HandleKind::Thread), threads + 1);
    EXPECT_EQ(OpenHandles(HandleKind::Window), 1u);
    // The six are two events, the file, the set, the thread and the window.
    EXPECT_EQ(OpenHandles(HandleKind::Any), any + 6);
    // The thread waits on release, so it is signaled and joined before that handle is closed.
    SetEvent(release);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(release);
    gpcard_destroy_message_window(window);
    SetupDiDestroyDeviceInfoList(set);
    CloseHandle(file);
    CloseHandle(event);
    EXPECT_EQ(OpenHandles(HandleKind::Any), any);
}

}  // namespace
