// DeviceIoControl on an overlapped handle to the card, as the library uses
// it: the stand-in's device I/O against its in-process driver on Linux, the
// real services against the kernel-mode test driver under Wine.  Where the
// stand-in knowingly differs, the case gives both results (docs/standin.md).
#include <atomic>

#include "conformance.h"
#include "contract.h"

namespace gpcard_conformance {
namespace {

using standin_contract::Differs;
using standin_contract::kRealWindows;
using standin_contract::Overlapped;

// The card's GET_COUNT request: any card code would do.
const DWORD kCode = CardCode(kGetCount);

class DeviceIoTest : public CardTest {
   protected:
    void SetUp() override {
        CardTest::SetUp();
        device = CreateFileA(CardDevicePath().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        CardTest::TearDown();
    }
    HANDLE device = INVALID_HANDLE_VALUE;
};

TEST_F(DeviceIoTest, ImmediateSuccessCopiesExactlyTheReportedBytes) {
    const struct {
        uint32_t delivered;
        DWORD out_size;
    } cases[] = {{0, 8}, {3, 8}, {8, 8}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.delivered << " into " << c.out_size);
        ASSERT_TRUE(driver.Reset());
        driver.Script(kGetCount, Outcome::Ok(Bytes(c.delivered, 0x5A)));
        uint8_t input[4] = {1, 2, 3, 4};
        std::vector<uint8_t> out(c.out_size + 4, 0xEE);
        Overlapped ov;
        DWORD count = 0xDEAD;
        ASSERT_TRUE(DeviceIoControl(device, kCode, input, 4, c.out_size ? out.data() : nullptr, c.out_size, &count,
                                    &ov.record));
        EXPECT_EQ(count, c.delivered);
        EXPECT_EQ(ov.record.Internal, 0u);
        EXPECT_EQ(ov.record.InternalHigh, c.delivered);
        EXPECT_TRUE(ov.Signalled());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i < c.delivered ? 0x5A : 0xEE) << "byte " << i;
        EXPECT_EQ(Log(), (Requests{Request(kGetCount, {1, 2, 3, 4}, c.out_size)}));
    }
}

TEST_F(DeviceIoTest, ImmediateFailureLeavesCountEventAndOutputAlone) {
    driver.Script(kGetCount, Outcome::Fail(kStatusDeviceNotReady));
    uint8_t out[2] = {0xEE, 0xEE};
    Overlapped ov;
    DWORD count = 0xDEAD;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(device, kCode, nullptr, 0, out, 2, &count, &ov.record));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(count, 0xDEADu);
    EXPECT_FALSE(ov.Signalled());
    EXPECT_EQ(out[0], 0xEE);
}

// The request resets its event: one left signalled by an earlier use does
// not look like this request's end, whether it pends or fails at once.
TEST_F(DeviceIoTest, ASignalledEventIsResetByTheRequest) {
    const struct {
        const char* what;
        Outcome outcome;
        DWORD error;
    } cases[] = {
        {"pending", Outcome::PendOk({}, 100), ERROR_IO_PENDING},
        {"failing at once", Outcome::Fail(kStatusDeviceNotReady), ERROR_NOT_READY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(driver.Reset());
        driver.Script(kGetCount, c.outcome);
        Overlapped ov;
        SetEvent(ov.event);
        DWORD count = 0;
        EXPECT_FALSE(DeviceIoControl(device, kCode, nullptr, 0, nullptr, 0, &count, &ov.record));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_FALSE(ov.Signalled());
        if (c.error == ERROR_IO_PENDING) {
            EXPECT_TRUE(GetOverlappedResult(device, &ov.record, &count, TRUE));
            EXPECT_TRUE(ov.Signalled());
        }
    }
}

TEST_F(DeviceIoTest, PendingRequestCompletesLaterIntoTheCallersBuffer) {
    driver.Script(kGetCount, Outcome::PendOk({'o', 'k'}, 100));
    uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    Overlapped ov;
    DWORD count = 0xDEAD;
    SetLastError(0);
    ASSERT_FALSE(DeviceIoControl(device, kCode, nullptr, 0, out, 4, &count, &ov.record));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Read as the completing side writes it: the request may end meanwhile.
    EXPECT_EQ(std::atomic_ref<ULONG_PTR>(ov.record.Internal).load(), static_cast<ULONG_PTR>(STATUS_PENDING));
    EXPECT_FALSE(ov.Signalled());
    DWORD got = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &ov.record, &got, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    EXPECT_TRUE(GetOverlappedResult(device, &ov.record, &got, TRUE));
    EXPECT_EQ(got, 2u);
    // Windows sets the count to the bytes done so far (none) when the request
    // pends; the stand-in's pending path never writes it.  The library takes
    // the count from GetOverlappedResult on that path.
    EXPECT_EQ(count, Differs<DWORD>(0, 0xDEAD, "the count of a request that pends"));
    EXPECT_TRUE(ov.Signalled());
    EXPECT_EQ(out[0], 'o');
    EXPECT_EQ(out[1], 'k');
    EXPECT_EQ(out[2], 0xEE);
}

TEST_F(DeviceIoTest, PendingRequestEndingWithAnErrorIsReportedByGetOverlappedResult) {
    driver.Script(kGetCount, Outcome::PendFail(kStatusIoDeviceError));
    Overlapped ov;
    DWORD count = 0;
    ASSERT_FALSE(DeviceIoControl(device, kCode, nullptr, 0, nullptr, 0, &count, &ov.record));
    EXPECT_EQ(WaitForSingleObject(ov.event, 10000), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(device, &ov.record, &count, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    // Windows keeps the driver's NTSTATUS; the stand-in, whose drivers end
    // requests with Win32 errors, keeps the error wrapped as an NTSTATUS.
    EXPECT_EQ(ov.record.Internal, Differs<ULONG_PTR>(static_cast<uint32_t>(kStatusIoDeviceError),
                                                     0xC0070000u | ERROR_IO_DEVICE, "the record's status"));
}

TEST_F(DeviceIoTest, CancelEndsTheMatchingRequestsOnly) {
    driver.Script(kGetCount, Outcome::Held(), true);
    uint8_t out_a = 0xEE;
    Overlapped a, b;
    DWORD count = 0;
    ASSERT_FALSE(DeviceIoControl(device, kCode, nullptr, 0, &out_a, 1, &count, &a.record));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_FALSE(DeviceIoControl(device, kCode, nullptr, 0, nullptr, 0, &count, &b.record));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    ASSERT_TRUE(CancelIoEx(device, &a.record));
    EXPECT_EQ(WaitForSingleObject(a.event, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(b.Signalled());
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(device, &a.record, &count, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(out_a, 0xEE);
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(device, &a.record));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    ASSERT_TRUE(CancelIoEx(device, nullptr));
    EXPECT_EQ(WaitForSingleObject(b.event, 10000), WAIT_OBJECT_0);
    // With nothing left to cancel, Wine's CancelIoEx(handle, NULL) succeeds;
    // the stand-in's reports ERROR_NOT_FOUND, as for a record it cannot find.
    SetLastError(0);
    EXPECT_EQ(CancelIoEx(device, nullptr), Differs<BOOL>(TRUE, FALSE, "cancelling all when none is outstanding"));
    if (!kRealWindows) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    }
}

TEST_F(DeviceIoTest, BadHandlesFailAtOnceWithoutARequest) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (HANDLE h : {static_cast<HANDLE>(nullptr), event}) {
        Overlapped ov;
        DWORD count = 0;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, nullptr, 0, &count, &ov.record)) << h;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << h;
    }
    CloseHandle(event);
    EXPECT_EQ(Log(), Requests{});
}

// Windows lets an overlapped handle's request go without a record (and waits
// for it); the stand-in refuses it, as the library always passes one.
TEST_F(DeviceIoTest, ARequestWithoutARecord) {
    DWORD count = 0xDEAD;
    SetLastError(0);
    EXPECT_EQ(DeviceIoControl(device, kCode, nullptr, 0, nullptr, 0, &count, nullptr),
              Differs<BOOL>(TRUE, FALSE, "no OVERLAPPED record"));
    if (!kRealWindows) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(Log(), Requests{});
    }
}

}  // namespace
}  // namespace gpcard_conformance
