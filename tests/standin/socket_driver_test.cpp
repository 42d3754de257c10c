// The socket driver client against a fake driver process on a real socket,
// a Unix one (its bytes on the socket, or through shared rings) and loopback
// TCP behind the proof: every reply shape of the wire protocol, several
// threads on one handle, protocol faults, a driver that dies and a handle
// closed under requests; then the TCP proof's refusals and the offer of the
// rings refused.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "fake_socket_driver.h"
#include "platform/standin/driver.h"
#include "platform/standin/sanitizers.h"
#include "platform/standin/test_hooks.h"
#include "protocol.h"
#include "shared_ring.h"
#include "standin_test_support.h"

namespace {

using gpcard::standin::GuidString;
using gpcard::standin::test::HandleKind;
using gpcard::standin::test::OpenHandles;
using standin_test::FakeSocketDriver;
using standin_test::kTestClass;
using standin_test::Overlapped;
using standin_test::ScopedEnv;
using standin_test::TempDir;
using standin_test::WireRequest;

// A limit for waits that should succeed, not a delay: it is used up only when a test is about to
// fail.
constexpr auto kBound = std::chrono::seconds(10);
// Fill for output buffers, so that a byte nobody wrote can be told from one that was.
constexpr uint8_t kUntouched = 0xEE;

// The fake driver plays the socket by hand; the cases on shared rings turn
// them on for themselves.
const ScopedEnv kSocketOnly{"GPCARD_SHARED_RING", "0"};

// One DeviceIoControl on its own thread, so that the test can play the driver.
class Call {
   public:
    // The buffer is four bytes longer than the size given to DeviceIoControl. With output_size 4,
    // out() has 8 bytes and the last four must still be 0xEE whatever the driver sends.
    Call(HANDLE device, DWORD code, std::vector<uint8_t> input, DWORD output_size)
        : input_(std::move(input)), out_(output_size + 4, kUntouched), out_size_(output_size) {
        // The launch policy forces a real thread; a deferred task would not start until someone
        // waited for it. The lambda holds this, so a Call must stay where it was built, and tests
        // that keep several hold them by unique_ptr.
        done_ = std::async(std::launch::async, [this, device, code] {
            result_ = DeviceIoControl(device, code, input_.empty() ? nullptr : input_.data(),
                                      static_cast<DWORD>(input_.size()), out_size_ ? out_.data() : nullptr, out_size_,
                                      &count_, &ov_.record);
            // The last error belongs to the thread that made the call, so it has to be fetched
            // here and handed over through error_.
            error_ = result_ ? 0 : GetLastError();
        });
    }
    ~Call() {
        // The thread works on this object's buffers, so they must not go away before it returns. A
        // test therefore has to answer, cancel or disconnect every held call before its Call
        // leaves scope.
        if (done_.valid()) done_.wait();
    }
    bool Returned(std::chrono::milliseconds within = kBound) {
        return done_.wait_for(within) == std::future_status::ready;
    }
    // The call's result once it has returned (and the error when FALSE).
    BOOL Result() {
        EXPECT_TRUE(Returned());
        return result_;
    }
    DWORD Error() {
        EXPECT_TRUE(Returned());
        return error_;
    }
    // Waits for the completion and gives GetOverlappedResult's error (0: success).
    DWORD Completion(DWORD* count = nullptr) {
        // Waits on the event first, then asks for the result without waiting. The file handle is
        // passed as null, so this also works after the device has been closed.
        EXPECT_EQ(WaitForSingleObject(ov_.event, 10000), WAIT_OBJECT_0);
        DWORD n = 0;
        const BOOL ok = GetOverlappedResult(nullptr, &ov_.record, &n, FALSE);
        if (count) *count = n;
        return ok ? 0 : GetLastError();
    }
    bool Signalled() const { return ov_.Signalled(); }
    const std::vector<uint8_t>& out() const { return out_; }
    DWORD count() const { return count_; }
    OVERLAPPED* record() { return &ov_.record; }

   private:
    Overlapped ov_;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> out_;
    DWORD out_size_;
    // A start value that shows whether DeviceIoControl wrote the count: it is still there after a
    // call that failed or went pending.
    DWORD count_ = 0xDEAD;
    BOOL result_ = FALSE;
    DWORD error_ = 0;
    std::future<void> done_;
};

enum class Transport { Unix, Tcp, Ring };

// The card's interface class, under which a connection file's card is listed.
constexpr GUID kCardClass = {
    gpcard::kCardInterfaceData1,
    gpcard::kCardInterfaceData2,
    gpcard::kCardInterfaceData3,
    {gpcard::kCardInterfaceData4[0], gpcard::kCardInterfaceData4[1], gpcard::kCardInterfaceData4[2],
     gpcard::kCardInterfaceData4[3], gpcard::kCardInterfaceData4[4], gpcard::kCardInterfaceData4[5],
     gpcard::kCardInterfaceData4[6], gpcard::kCardInterfaceData4[7]}};

constexpr gpcard::wire::Secret kSecret = {0x5e, 0xc7, 0x37, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                          14,   15,   16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};

class SocketDriver : public ::testing::TestWithParam<Transport> {
   protected:
    void SetUp() override {
        if (GetParam() == Transport::Tcp) {
            class_ = kCardClass;
            path_ = dir_.path() + "/connection";
            server_ = std::make_unique<FakeSocketDriver>(kSecret);
            server_->WriteConnectionFile(path_, kSecret);
            connection_env_.emplace("GPCARD_CONNECTION", path_);
        } else {
            const std::string class_dir = dir_.path() + "/" + GuidString(kTestClass);
            ASSERT_EQ(mkdir(class_dir.c_str(), 0700), 0);
            path_ = class_dir + "/card0";
            server_ = std::make_unique<FakeSocketDriver>(path_);
            if (GetParam() == Transport::Ring) {
                ring_env_.emplace("GPCARD_SHARED_RING", "1");
                server_->TakeRings();
            }
        }
        Connect();
    }
    // Opens a handle and accepts its connection.  Over TCP the open waits
    // for the driver's side of the proof, and on shared rings for the
    // answer to the offer, so the driver accepts meanwhile; on a plain Unix
    // socket only after the open, when the listing's probe connection has
    // surely ended.
    void Connect() {
        if (GetParam() == Transport::Unix) {
            device_ = Open();
            ASSERT_NE(device_, INVALID_HANDLE_VALUE);
            ASSERT_TRUE(server_->Accept());
            return;
        }
        auto accepted = std::async(std::launch::async, [this] { return server_->Accept(); });
        device_ = Open();
        const bool proven = accepted.get();
        ASSERT_NE(device_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(proven);
        ASSERT_EQ(server_->ringed(), GetParam() == Transport::Ring);
    }
    void TearDown() override {
        if (device_ != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(device_));
        }
        EXPECT_EQ(OpenHandles(HandleKind::File), 0u);
    }

    // Found and opened the way the library does it.
    HANDLE Open() {
        HDEVINFO set = SetupDiGetClassDevsA(&class_, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &class_, 0, &data));
        char block[512] = {};
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof block, nullptr, nullptr));
        EXPECT_EQ(std::string(detail->DevicePath), path_);
        SetupDiDestroyDeviceInfoList(set);
        return CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }

    WireRequest Next() {
        std::optional<WireRequest> r = server_->Next();
        EXPECT_TRUE(r.has_value()) << "no request arrived";
        // Falls back to an empty request so that the test records the failure and carries on
        // instead of reading an empty optional.
        return r.value_or(WireRequest{});
    }

    // A request that the fake driver has answered as pending.
    std::unique_ptr<Call> PendingCall(uint32_t* id, DWORD output_size = 4) {
        // Takes the next request off the connection as its own, so no other unread request may be
        // waiting. On return DeviceIoControl has come back with ERROR_IO_PENDING and the driver
        // still owes the final reply, which tests read through Completion().
        auto call = std::make_unique<Call>(device_, 0x1000, std::vector<uint8_t>{}, output_size);
        *id = Next().id;
        server_->Pending(*id);
        EXPECT_FALSE(call->Result());
        EXPECT_EQ(call->Error(), ERROR_IO_PENDING);
        return call;
    }

    TempDir dir_;
    ScopedEnv env_{"GPCARD_DEVICE_DIR", dir_.path()};
    std::optional<ScopedEnv> connection_env_;
    std::optional<ScopedEnv> ring_env_;
    GUID class_ = kTestClass;
    std::string path_;
    std::unique_ptr<FakeSocketDriver> server_;
    HANDLE device_ = INVALID_HANDLE_VALUE;
};

TEST_P(SocketDriver, CompletedReplyReturnsAtOnceWithExactlyItsBytes) {
    Call call(device_, 0x85202038u, {0x83, 0x28, 0x00}, 8);
    const WireRequest r = Next();
    EXPECT_EQ(r.code, 0x85202038u);
    EXPECT_EQ(r.input_length, 3u);
    EXPECT_EQ(r.output_size, 8u);
    EXPECT_EQ(r.input, (std::vector<uint8_t>{0x83, 0x28, 0x00}));
    server_->Reply(r.id, 0, 0, {'a', 'b', 'c'});
    ASSERT_TRUE(call.Result());
    EXPECT_EQ(call.count(), 3u);
    EXPECT_TRUE(call.Signalled());
    EXPECT_EQ(call.out(), (std::vector<uint8_t>{'a', 'b', 'c', kUntouched, kUntouched, kUntouched, kUntouched,
                                                kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}));

    Call failing(device_, 0x1000, {}, 4);
    server_->Reply(Next().id, 0, ERROR_NOT_READY);
    EXPECT_FALSE(failing.Result());
    EXPECT_EQ(failing.Error(), ERROR_NOT_READY);
    EXPECT_EQ(failing.count(), 0xDEADu);
    EXPECT_FALSE(failing.Signalled());
}

TEST_P(SocketDriver, PendingReplyThenCompletedReplyFillsTheRecordAndSignals) {
    uint32_t id;
    auto call = PendingCall(&id, 4);
    EXPECT_FALSE(call->Signalled());
    EXPECT_EQ(call->record()->Internal, STATUS_PENDING);
    server_->Reply(id, 0, 0, {7, 8});
    DWORD count = 0;
    EXPECT_EQ(call->Completion(&count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(call->count(), 0xDEADu);
    EXPECT_EQ(call->out(),
              (std::vector<uint8_t>{7, 8, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}));

    auto failing = PendingCall(&id);
    server_->Reply(id, 0, ERROR_IO_DEVICE);
    EXPECT_EQ(failing->Completion(), ERROR_IO_DEVICE);
}

TEST_P(SocketDriver, HeldCallWaitsForItsLateFirstReply) {
    Call call(device_, 0x1000, {}, 4);
    const uint32_t id = Next().id;
    EXPECT_FALSE(call.Returned(std::chrono::milliseconds(50)));
    server_->Reply(id, 0, 0, {1, 2, 3, 4});
    EXPECT_TRUE(call.Result());
    EXPECT_EQ(call.count(), 4u);
}

TEST_P(SocketDriver, RepliesOutOfOrderReachTheirOwnRequestsOnOneSharedHandle) {
    constexpr int kThreads = 6;
    std::vector<std::unique_ptr<Call>> calls;
    for (int t = 0; t < kThreads; ++t)
        calls.push_back(std::make_unique<Call>(device_, 0x2000, std::vector<uint8_t>{uint8_t(t)}, 1));
    std::vector<WireRequest> requests;
    std::set<uint32_t> ids;
    for (int t = 0; t < kThreads; ++t) {
        requests.push_back(Next());
        ids.insert(requests.back().id);
    }
    EXPECT_EQ(ids.size(), std::size_t{kThreads});
    // Half answered at once, half pending; the answers in reverse order.
    for (int t = kThreads - 1; t >= 0; --t) {
        const WireRequest& r = requests[t];
        if (t % 2)
            server_->Pending(r.id);
        else
            server_->Reply(r.id, 0, 0, {uint8_t(r.input[0] + 100)});
    }
    for (int t = kThreads - 1; t >= 0; --t)
        if (t % 2) server_->Reply(requests[t].id, 0, 0, {uint8_t(requests[t].input[0] + 100)});
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(calls[t]->Returned());
        EXPECT_EQ(calls[t]->Completion(), 0u);
        EXPECT_EQ(calls[t]->out()[0], t + 100) << t;
    }
}

// However the stream cuts the replies (several in one piece, or a piece
// ending inside a header or an output), each reaches its own request, short
// outputs and long ones alike, and nothing lands past a reply's count.
TEST_P(SocketDriver, RepliesReachTheirRequestsHoweverTheStreamCutsThem) {
    const std::vector<DWORD> sizes = {0, 3, 16, 1000, 5};
    auto pattern = [](std::size_t call, std::size_t at) { return uint8_t(call * 31 + at); };
    for (const std::size_t piece : {std::size_t{5}, std::size_t{23}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        std::vector<std::unique_ptr<Call>> calls;
        for (std::size_t c = 0; c < sizes.size(); ++c)
            calls.push_back(std::make_unique<Call>(device_, 0x2000, std::vector<uint8_t>{uint8_t(c)}, sizes[c]));
        std::vector<uint8_t> stream;
        for (std::size_t c = 0; c < sizes.size(); ++c) {
            const WireRequest r = Next();
            const std::size_t of = r.input.at(0);
            uint8_t header[gpcard::wire::kHeaderSize];
            gpcard::wire::EncodeReplyHeader({.id = r.id, .kind = 0, .error = 0, .count = r.output_size}, header);
            stream.insert(stream.end(), header, header + sizeof header);
            for (std::size_t at = 0; at < r.output_size; ++at) stream.push_back(pattern(of, at));
        }
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            server_->SendRaw({stream.begin() + at, stream.begin() + std::min(stream.size(), at + piece)});
            if (piece < stream.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (std::size_t c = 0; c < sizes.size(); ++c) {
            ASSERT_TRUE(calls[c]->Result()) << c;
            EXPECT_EQ(calls[c]->count(), sizes[c]) << c;
            const std::vector<uint8_t>& out = calls[c]->out();
            for (std::size_t at = 0; at < out.size(); ++at)
                ASSERT_EQ(out[at], at < sizes[c] ? pattern(c, at) : kUntouched) << c << " at " << at;
        }
    }
}

TEST_P(SocketDriver, CancelledRequestKeepsItsIdUntilItsReplyWhichIsDropped) {
    uint32_t cancelled;
    auto call = PendingCall(&cancelled);
    ASSERT_TRUE(CancelIoEx(device_, call->record()));
    EXPECT_EQ(call->Completion(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(CancelIoEx(device_, call->record()));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    Call next(device_, 0x1000, {}, 4);
    const uint32_t id = Next().id;
    EXPECT_NE(id, cancelled);
    server_->Reply(cancelled, 0, 0, {9, 9, 9, 9});  // late: dropped, no fault
    server_->Reply(id, 0, 0, {5});
    EXPECT_TRUE(next.Result());
    EXPECT_EQ(next.out()[0], 5);
    EXPECT_EQ(call->out()[0], kUntouched);
}

TEST_P(SocketDriver, CancelEndsAHeldCallAtOnce) {
    Call held(device_, 0x1000, {}, 4);
    const uint32_t id = Next().id;
    ASSERT_FALSE(held.Returned(std::chrono::milliseconds(20)));
    ASSERT_TRUE(CancelIoEx(device_, nullptr));
    EXPECT_FALSE(held.Result());
    EXPECT_EQ(held.Error(), ERROR_OPERATION_ABORTED);
    server_->Pending(id);  // the driver's late answers change nothing
    server_->Reply(id, 0, 0, {1});
    Call after(device_, 0x1000, {}, 0);
    server_->Reply(Next().id, 0, 0);
    EXPECT_TRUE(after.Result());
}

// A caller waiting in a held request reads the connection for everyone: the
// others' replies reach them meanwhile, and its own still reaches it.
TEST_P(SocketDriver, HeldCallReadingTheSocketPassesOtherRepliesOn) {
    Call held(device_, 0x1000, {}, 4);
    const uint32_t held_id = Next().id;
    ASSERT_FALSE(held.Returned(std::chrono::milliseconds(20)));
    for (uint8_t round = 1; round <= 3; ++round) {
        Call other(device_, 0x2000, {round}, 2);
        const WireRequest r = Next();
        server_->Reply(r.id, 0, 0, {round, uint8_t(round + 1)});
        ASSERT_TRUE(other.Result());
        EXPECT_EQ(other.count(), 2u);
        EXPECT_EQ(other.out()[1], round + 1);
        EXPECT_EQ(other.out()[2], kUntouched);
    }
    EXPECT_FALSE(held.Returned(std::chrono::milliseconds(0)));
    server_->Reply(held_id, 0, 0, {7, 8});
    ASSERT_TRUE(held.Result());
    EXPECT_EQ(held.count(), 2u);
    EXPECT_EQ(held.out()[1], 8);
    EXPECT_EQ(held.out()[2], kUntouched);
}

// The caller reading for everyone hands the role on with its own reply: the
// callers still waiting then read their replies in turn, in any order.
TEST_P(SocketDriver, TheReadRoleGoesOnWithTheReadersOwnReply) {
    Call reader(device_, 0x2000, {0}, 1);
    const uint32_t reader_id = Next().id;  // sent first: it holds the role
    std::vector<std::unique_ptr<Call>> waiting;
    std::vector<uint32_t> ids;
    for (uint8_t t = 1; t <= 3; ++t) {
        waiting.push_back(std::make_unique<Call>(device_, 0x2000, std::vector<uint8_t>{t}, 1));
        ids.push_back(Next().id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others asleep
    server_->Reply(reader_id, 0, 0, {100});
    ASSERT_TRUE(reader.Result());
    EXPECT_EQ(reader.out()[0], 100);
    for (const std::size_t t : {std::size_t{1}, std::size_t{0}, std::size_t{2}}) {
        EXPECT_FALSE(waiting[t]->Returned(std::chrono::milliseconds(5)));
        server_->Reply(ids[t], 0, 0, {uint8_t(101 + t)});
        ASSERT_TRUE(waiting[t]->Result()) << t;
        EXPECT_EQ(waiting[t]->out()[0], 101 + t);
    }
}

// A caller cancelled while its own output is arriving returns at once; the
// rest of the output never reaches its buffer, and the connection goes on.
TEST_P(SocketDriver, CancelInTheMiddleOfTheOutputEndsTheCallAndDropsTheRest) {
    Call held(device_, 0x1000, {}, 8);
    const uint32_t id = Next().id;
    server_->ReplyWithCount(id, 0, 0, 8, {1, 2, 3});
    ASSERT_FALSE(held.Returned(std::chrono::milliseconds(50)));
    ASSERT_TRUE(CancelIoEx(device_, held.record()));
    EXPECT_FALSE(held.Result());
    EXPECT_EQ(held.Error(), ERROR_OPERATION_ABORTED);
    server_->SendRaw({4, 5, 6, 7, 8});
    Call after(device_, 0x1000, {}, 1);
    server_->Reply(Next().id, 0, 0, {9});
    ASSERT_TRUE(after.Result());
    EXPECT_EQ(after.out()[0], 9);
    for (std::size_t i = 3; i < held.out().size(); ++i) EXPECT_EQ(held.out()[i], kUntouched) << i;
}

// The driver answers a large request with a large reply before it reads the
// request's input (which it may): the stand-in reads the reply while the
// caller is still sending, so neither side waits for the other for ever.
TEST_P(SocketDriver, ALargeReplyWhileItsRequestIsStillBeingSentDoesNotDeadlock) {
    constexpr DWORD kSize = 8 * 1024 * 1024;
    Call call(device_, 0x3000, std::vector<uint8_t>(kSize, 0x5A), kSize);
    std::optional<WireRequest> r = server_->NextHeader();
    ASSERT_TRUE(r.has_value());
    auto answer =
        std::async(std::launch::async, [&] { server_->Reply(r->id, 0, 0, std::vector<uint8_t>(kSize, 0xA5)); });
    EXPECT_EQ(answer.wait_for(kBound), std::future_status::ready) << "the reply was not read while sending";
    EXPECT_TRUE(server_->ReadInput(*r));
    answer.wait();
    EXPECT_EQ(r->input.size(), std::size_t{kSize});
    ASSERT_TRUE(call.Result());
    EXPECT_EQ(call.count(), kSize);
    EXPECT_EQ(call.out()[kSize - 1], 0xA5);
    EXPECT_EQ(call.out()[kSize], kUntouched);
}

// Each of these breaks the protocol: the connection counts as lost.
TEST_P(SocketDriver, ProtocolFaultsLoseTheConnection) {
    struct Fault {
        const char* what;
        void (*send)(FakeSocketDriver&, uint32_t outstanding_id);
    } faults[] = {
        {"unknown id", [](FakeSocketDriver& s, uint32_t id) { s.Reply(id + 1000, 0, 0); }},
        {"unknown kind", [](FakeSocketDriver& s, uint32_t id) { s.Reply(id, 2, 0); }},
        {"count above the output size",
         [](FakeSocketDriver& s, uint32_t id) {
             s.Reply(id, 0, 0, {1, 2, 3, 4, 5});
         }},
        {"pending reply with a count", [](FakeSocketDriver& s, uint32_t id) { s.ReplyWithCount(id, 1, 0, 1, {1}); }},
        {"second pending reply", [](FakeSocketDriver& s, uint32_t id) { s.Pending(id); }},
        {"short reply",
         [](FakeSocketDriver& s, uint32_t id) {
             s.ReplyWithCount(id, 0, 0, 4, {1, 2});
             s.Hangup();
         }},
        {"short header",
         [](FakeSocketDriver& s, uint32_t) {
             s.SendRaw({1, 0, 0});
             s.Hangup();
         }},
        {"end of stream", [](FakeSocketDriver& s, uint32_t) { s.Hangup(); }},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        uint32_t id;
        auto pending = PendingCall(&id, 4);
        Call held(device_, 0x1000, {}, 4);
        Next();
        f.send(*server_, id);
        EXPECT_EQ(pending->Completion(), ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_FALSE(held.Result());
        EXPECT_EQ(held.Error(), ERROR_DEVICE_NOT_CONNECTED);
        // Later requests fail at once and never reach the driver.
        Overlapped ov;
        DWORD count = 0;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(device_, 0x1000, nullptr, 0, nullptr, 0, &count, &ov.record));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_FALSE(ov.Signalled());

        // A fresh connection for the next case.
        EXPECT_TRUE(CloseHandle(device_));
        server_->Hangup();
        Connect();
    }
}

// The rings' words are the driver's to write too: one it could not have
// written breaks the protocol like a malformed reply, and is not followed.
TEST_P(SocketDriver, AnImpossibleRingPositionLosesTheConnection) {
    if (!server_->ringed()) GTEST_SKIP() << "no shared rings on this transport";
    uint32_t id;
    auto pending = PendingCall(&id, 4);
    Call held(device_, 0x1000, {}, 4);
    Next();
    server_->SpoilRing();
    EXPECT_EQ(pending->Completion(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(held.Result());
    EXPECT_EQ(held.Error(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(held.out(), std::vector<uint8_t>(8, kUntouched));
    EXPECT_TRUE(server_->SeesClientGone());
}

// A thread that the application cancels (pthread_cancel) while it waits in
// a call is not cancelled inside the library, whose waits are no
// cancellation points: the call returns with its reply, the thread ends at
// the application's next cancellation point, and the handle goes on.
TEST_P(SocketDriver, AThreadCancelledInACallLeavesItAndTheHandleWhole) {
#if GPCARD_THREAD_SANITIZER
    GTEST_SKIP() << "under ThreadSanitizer the waits go through the C library's wrappers";
#endif
    struct Waiting {
        HANDLE device;
        BOOL result = FALSE;
        uint8_t out[4] = {};
        DWORD count = 0;
        std::atomic<bool> returned{false};
    } w{device_};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                      auto* call = static_cast<Waiting*>(arg);
                      Overlapped ov;
                      call->result =
                          DeviceIoControl(call->device, 0x1000, nullptr, 0, call->out, 4, &call->count, &ov.record);
                      call->returned = true;
                      pthread_testcancel();
                      return nullptr;
                  },
                  &w),
              0);
    const uint32_t id = Next().id;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // asleep in its wait
    ASSERT_EQ(pthread_cancel(thread), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server_->Reply(id, 0, 0, {1, 2, 3, 4});
    void* ended = nullptr;
    ASSERT_EQ(pthread_join(thread, &ended), 0);
    EXPECT_EQ(ended, PTHREAD_CANCELED);
    EXPECT_TRUE(w.returned);
    EXPECT_TRUE(w.result);
    EXPECT_EQ(w.count, 4u);

    Call next(device_, 0x1000, {}, 4);
    server_->Reply(Next().id, 0, 0, {5});
    EXPECT_TRUE(next.Result());
}

TEST_P(SocketDriver, CloseEndsOutstandingRequestsAsAbortedAndHangsUp) {
    uint32_t id;
    auto pending = PendingCall(&id);
    Call held(device_, 0x1000, {}, 4);
    Next();
    ASSERT_TRUE(CloseHandle(device_));
    device_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(pending->Completion(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(held.Result());
    EXPECT_EQ(held.Error(), ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(server_->SeesClientGone());
    EXPECT_EQ(pending->out()[0], kUntouched);
}

// Large enough to wrap a shared ring several times each way.
TEST_P(SocketDriver, RequestsGoOutWholeAndLargeBuffersWork) {
    std::vector<uint8_t> big(1024 * 1024 + 7);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    Call call(device_, 0x3000, big, static_cast<DWORD>(big.size()));
    const WireRequest r = Next();
    EXPECT_EQ(r.input, big);
    server_->Reply(r.id, 0, 0, r.input);
    ASSERT_TRUE(call.Result());
    EXPECT_EQ(call.count(), big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), call.out().begin()));
    EXPECT_TRUE(server_->Quiet());
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketDriver, ::testing::Values(Transport::Unix, Transport::Tcp, Transport::Ring),
                         [](const ::testing::TestParamInfo<Transport>& transport) {
                             return transport.param == Transport::Unix  ? "Unix"
                                    : transport.param == Transport::Tcp ? "Tcp"
                                                                        : "Ring";
                         });

// The first socket path that the lookup gives for the test class.
std::string FirstListedPathOf(const GUID& of_class) {
    HDEVINFO set = SetupDiGetClassDevsA(&of_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    char block[512] = {};
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    const bool found = SetupDiEnumDeviceInterfaces(set, nullptr, &of_class, 0, &data) &&
                       SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof block, nullptr, nullptr);
    SetupDiDestroyDeviceInfoList(set);
    return found ? detail->DevicePath : "";
}

// The card of a connection file whose server does not prove the file's
// secret: the open fails as for a card that is not there, and the client
// sends nothing after its hello (whose nonce says nothing of the secret).
TEST(TcpProof, AServerThatCannotProveTheSecretIsNoCardAndLearnsNothing) {
    struct Poser {
        const char* name;
        void (*act)(FakeSocketDriver&);
    } posers[] = {
        {"proves another secret", [](FakeSocketDriver& s) { EXPECT_FALSE(s.Prove()) << "no client proof"; }},
        {"answers with zeros",
         [](FakeSocketDriver& s) {
             uint8_t hello[40];
             ASSERT_TRUE(s.ReadExactly(hello, sizeof hello));
             s.SendRaw(std::vector<uint8_t>(72, 0));
         }},
        {"echoes the hello back",
         [](FakeSocketDriver& s) {
             uint8_t hello[40];
             ASSERT_TRUE(s.ReadExactly(hello, sizeof hello));
             std::vector<uint8_t> echo(hello, hello + 40);
             echo.resize(72, 0);
             s.SendRaw(echo);
         }},
    };
    gpcard::wire::Secret other;
    std::memcpy(other, kSecret, sizeof other);
    other[0] ^= 1;
    for (const Poser& p : posers) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        const std::string path = dir.path() + "/connection";
        FakeSocketDriver server(other);
        server.WriteConnectionFile(path, kSecret);
        ScopedEnv env("GPCARD_CONNECTION", path);
        auto played = std::async(std::launch::async, [&] {
            if (!server.AcceptConnection()) return false;
            p.act(server);
            return true;
        });
        EXPECT_EQ(FirstListedPathOf(kCardClass), path) << "the file is listed";
        SetLastError(0);
        EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        ASSERT_TRUE(played.get());
        EXPECT_TRUE(server.SeesClientGone()) << "something more was sent";
        EXPECT_EQ(OpenHandles(HandleKind::File), 0u);
    }
}

TEST(TcpProof, ASilentServerOrNoneAtAllIsNoCardWithinTheTimeLimit) {
    TempDir dir;
    const std::string path = dir.path() + "/connection";
    ScopedEnv env("GPCARD_CONNECTION", path);
    auto open_card = [&] {
        EXPECT_EQ(FirstListedPathOf(kCardClass), path);
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    };
    {
        FakeSocketDriver silent(kSecret);
        silent.WriteConnectionFile(path, kSecret);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(open_card(), INVALID_HANDLE_VALUE);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, std::chrono::milliseconds(gpcard::wire::kProofTimeoutMs - 100));
        EXPECT_LT(took, std::chrono::milliseconds(gpcard::wire::kProofTimeoutMs + 2000));
    }
    // The port of the driver that has gone: the connect is refused.
    EXPECT_EQ(open_card(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Someone who can write the device directory's parent swaps directories
// between the lookup and the open: the open still reaches the driver that
// the lookup checked, or nothing, never the one planted under the same path.
TEST(SocketLookup, OpensWhatTheLookupCheckedWhateverTookItsPlace) {
    namespace fs = std::filesystem;
    const std::string class_name = GuidString(kTestClass);
    struct Case {
        const char* what;
        std::function<void(const std::string& root)> swap;
        bool checked_remains;
    } cases[] = {
        {"device directory moved aside, another in its place",
         [&](const std::string& root) {
             ASSERT_EQ(rename((root + "/devices").c_str(), (root + "/aside").c_str()), 0);
             fs::create_directories(root + "/devices/" + class_name);
         },
         true},
        {"class directory moved aside, another in its place",
         [&](const std::string& root) {
             ASSERT_EQ(rename((root + "/devices/" + class_name).c_str(), (root + "/devices/aside").c_str()), 0);
             fs::create_directory(root + "/devices/" + class_name);
         },
         true},
        {"device directory replaced by a link",
         [&](const std::string& root) {
             ASSERT_EQ(rename((root + "/devices").c_str(), (root + "/aside").c_str()), 0);
             fs::create_directories(root + "/planted/" + class_name);
             fs::create_directory_symlink(root + "/planted", root + "/devices");
         },
         true},
        {"checked directories removed, others in their place",
         [&](const std::string& root) {
             ASSERT_EQ(rename((root + "/devices").c_str(), (root + "/aside").c_str()), 0);
             fs::remove_all(root + "/aside");
             fs::create_directories(root + "/devices/" + class_name);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        const std::string path = root.path() + "/devices/" + class_name + "/card0";
        fs::create_directories(root.path() + "/devices/" + class_name);
        fs::permissions(root.path() + "/devices", fs::perms::owner_all);
        fs::permissions(root.path() + "/devices/" + class_name, fs::perms::owner_all);
        ScopedEnv env{"GPCARD_DEVICE_DIR", root.path() + "/devices"};
        FakeSocketDriver checked(path);
        ASSERT_EQ(FirstListedPathOf(kTestClass), path);

        c.swap(root.path());
        FakeSocketDriver planted(path);
        HANDLE device = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_FALSE(planted.ConnectionWaiting(50));
        if (!c.checked_remains) {
            EXPECT_EQ(device, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        } else if (device != INVALID_HANDLE_VALUE && checked.Accept()) {
            Call call(device, 0x1000, {}, 4);
            const std::optional<WireRequest> r = checked.Next();
            EXPECT_TRUE(r.has_value());
            if (r) checked.Reply(r->id, 0, 0, {1, 2});
            EXPECT_TRUE(call.Result());
            EXPECT_EQ(call.count(), 2u);
        } else {
            ADD_FAILURE() << "the checked driver was not connected";
        }
        if (device != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(device));
        }
    }
    EXPECT_EQ(OpenHandles(HandleKind::File), 0u);
}

TEST(SocketOpen, PathTooLongForASocketAddressConnectsThroughItsDirectory) {
    TempDir dir;
    const std::string deep = dir.path() + "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    // The path is 106 characters longer than the temporary directory's own name, but its last part
    // is only "card", which fits in an address once it is reached through the directory.
    const std::string path = deep + "/card";
    ASSERT_GT(path.size(), sizeof(sockaddr_un{}.sun_path));
    FakeSocketDriver driver(path);
    HANDLE device = CreateFileA(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(driver.Accept());
    EXPECT_TRUE(CloseHandle(device));
}

TEST(SocketOpen, PathsWithoutAListeningDriverAreNotFound) {
    TempDir dir;
    const std::string stale = dir.path() + "/stale";
    { FakeSocketDriver gone(stale); }  // the socket file stays, nobody listens
    const std::string plain = dir.path() + "/plain";
    fclose(fopen(plain.c_str(), "w"));
    // A socket file that nobody listens on, an ordinary file and no file at all fail in different
    // ways underneath, but the caller must see the same error for each of them.
    for (const std::string& path : {stale, plain, dir.path() + "/missing"}) {
        SetLastError(0);
        EXPECT_EQ(CreateFileA(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
                  INVALID_HANDLE_VALUE)
            << path;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << path;
    }
    // A failed open must not leave a file handle behind.
    EXPECT_EQ(OpenHandles(HandleKind::File), 0u);
}

// A driver that does not take the offer of shared rings answers it as any
// request it does not know; the handle then works over the socket.  One that
// breaks the protocol in its answer is no card.
TEST(SharedRingOffer, AnyAnswerButTheAcceptanceLeavesTheConnectionOnTheSocket) {
    struct Case {
        const char* what;
        std::function<void(FakeSocketDriver&, uint32_t id)> answer;
        bool opens;
    } cases[] = {
        {"unknown request", [](FakeSocketDriver& s, uint32_t id) { s.Reply(id, 0, ERROR_INVALID_FUNCTION); }, true},
        {"refused after a pending reply",
         [](FakeSocketDriver& s, uint32_t id) {
             s.Pending(id);
             s.Reply(id, 0, ERROR_INVALID_PARAMETER);
         },
         true},
        {"success without output", [](FakeSocketDriver& s, uint32_t id) { s.Reply(id, 0, 0); }, true},
        {"success with other output",
         [](FakeSocketDriver& s, uint32_t id) {
             s.Reply(id, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0});
         },
         true},
        {"an error with output",
         [](FakeSocketDriver& s, uint32_t id) {
             s.Reply(id, 0, 31, {1, 2, 3});
         },
         true},
        {"unknown id", [](FakeSocketDriver& s, uint32_t id) { s.Reply(id + 1, 0, 0); }, false},
        {"output above its size", [](FakeSocketDriver& s, uint32_t id) { s.Reply(id, 0, 0, std::vector<uint8_t>(9)); },
         false},
        {"end of stream", [](FakeSocketDriver& s, uint32_t) { s.Hangup(); }, false},
    };
    const ScopedEnv ring_on{"GPCARD_SHARED_RING", "1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.path() + "/card";
        FakeSocketDriver driver(path);
        DWORD error = 0;
        auto open = std::async(std::launch::async, [&] {
            const HANDLE h = CreateFileA(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            error = GetLastError();
            return h;
        });
        ASSERT_TRUE(driver.AcceptConnection());
        const std::optional<WireRequest> offer = driver.Next();
        ASSERT_TRUE(offer.has_value());
        EXPECT_EQ(offer->code, gpcard::ring::kOfferCode);
        EXPECT_EQ(offer->input_length, gpcard::ring::kOfferSize);
        c.answer(driver, offer->id);
        const HANDLE device = open.get();
        if (!c.opens) {
            EXPECT_EQ(device, INVALID_HANDLE_VALUE);
            EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
            continue;
        }
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        Call call(device, 0x1000, {5}, 4);
        const std::optional<WireRequest> r = driver.Next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->input, std::vector<uint8_t>{5});
        driver.Reply(r->id, 0, 0, {1, 2});
        EXPECT_TRUE(call.Result());
        EXPECT_EQ(call.count(), 2u);
        EXPECT_TRUE(CloseHandle(device));
    }
    EXPECT_EQ(OpenHandles(HandleKind::File), 0u);
}

// A signal that the opening thread takes while it waits for the driver's
// answer to the offer interrupts that wait and nothing more: the card is
// found and opens.
TEST(SharedRingOffer, ASignalWhileTheOfferIsAnsweredLosesNoCard) {
    struct sigaction quiet {
    }, saved{};
    quiet.sa_handler = [](int) {};  // no SA_RESTART: the wait returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &saved), 0);
    const ScopedEnv ring_on{"GPCARD_SHARED_RING", "1"};
    TempDir dir;
    const std::string path = dir.path() + "/card";
    FakeSocketDriver driver(path);
    std::promise<pthread_t> opener;
    DWORD error = 0;
    auto open = std::async(std::launch::async, [&] {
        opener.set_value(pthread_self());
        const HANDLE h = CreateFileA(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        error = GetLastError();
        return h;
    });
    const pthread_t thread = opener.get_future().get();
    ASSERT_TRUE(driver.AcceptConnection());
    const std::optional<WireRequest> offer = driver.Next();
    ASSERT_TRUE(offer.has_value());
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pthread_kill(thread, SIGUSR1);
    }
    driver.Reply(offer->id, 0, ERROR_INVALID_FUNCTION);
    const HANDLE device = open.get();
    sigaction(SIGUSR1, &saved, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << error;
    EXPECT_TRUE(CloseHandle(device));
}

}  // namespace
