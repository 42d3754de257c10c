// Many threads on the one device handle: addressed and unaddressed calls,
// requests that the driver finishes out of order, and the notify thread armed,
// answered and disarmed from several threads.  Run under ThreadSanitizer in
// the tsan preset; here every result, every output and every handle counts.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loaded_card.h"
#include "srq_model_driver.h"

namespace gpcard::testing {
namespace {

using standin::test::HandleKind;
using standin::test::OpenHandles;

constexpr int kWorkers = 8;
constexpr int kRoundsPerWorker = 250;  // each round is every call of MixedCall once
constexpr int kCallsPerRound = 8;
// Addressed calls make an addressing request and then their own, the others a single one. gp_wrt,
// gp_red, gp_tfrin, gp_trg and gp_rds give 5 * 2, gp_cli, gp_llo and InPort give 3 * 1, so 13. A
// change to MixedCall must change this and kCallsPerRound with it.
constexpr size_t kRequestsPerRound = 13;

// The transfer's data is made from the request's own output size, so a reply
// that reached another caller's buffer would show.
uint8_t PatternByte(size_t size, size_t i) { return static_cast<uint8_t>(size * 31 + i); }
// An even size is reported in full and an odd one a byte short, so both end states of a transfer
// occur: 40 gives 40, 41 gives 40.
uint32_t PatternCount(size_t size) { return static_cast<uint32_t>(size % 2 == 0 ? size : size - 1); }

// Gives each request code of the mix a fixed way of finishing, at once, after a delay, with an
// error or held back, and checks around each test that no handle or notify thread is left over.
class ConcurrencyTest : public LoadedCard<SrqModelDriver> {
   protected:
    void SetUp() override {
        LoadedCard::SetUp();
        driver->SetPendDelay(std::chrono::microseconds(50));
        driver->SetLogging(false);
        driver->Script(IOCTL_GP_WRITE, Outcome::PendOk());
        driver->Script(IOCTL_GP_READ, Outcome::Ok(Bytes{'H', 'E', 'L', 'L', 'O'}));
        // Parked requests stay in the driver until someone takes and finishes them, so gp_tfrin
        // returns only while an OutOfOrderCompleter is running.
        driver->Script(IOCTL_GP_TRANSFER_IN, Outcome::Parked());
        driver->Script(IOCTL_GP_LOCAL_LOCKOUT, Outcome::Fail(ERROR_NOT_READY));
        driver->Script(IOCTL_GP_TRIGGER, Outcome::PendFail(ERROR_IO_DEVICE));
        driver->Script(IOCTL_GP_SERIAL_POLL, Outcome::PendOk(Bytes{0x41, 0x42, 0x43}));
        driver->Script(IOCTL_GP_IN_BYTE, Outcome::Ok(Bytes{0x5A}));
        // The baseline is taken after the base SetUp, so it includes whatever handles the loaded
        // card itself holds.
        handles = OpenHandles(HandleKind::Any);
    }
    void TearDown() override {
        // Requests still held are answered first, since a notify thread waiting on one could not
        // end. The handle counts follow while the card is still loaded, because the baseline was
        // taken in that state.
        driver->AnswerAll();
        EXPECT_TRUE(NotifyThreadsEnded());
        EXPECT_EQ(OpenHandles(HandleKind::Event), 0u);
        EXPECT_EQ(OpenHandles(HandleKind::Any), handles);
        LoadedCard::TearDown();
    }

    size_t handles = 0;
};

// One call of the mix; an empty string when its result and output are right.
std::string MixedCall(int which, size_t transferSize) {
    // transferSize must stay below 64: the check after the data reads
    // buffer[PatternCount(transferSize)], which for 64 would be one past the end.
    char buffer[64];
    unsigned char status[4] = {0, 0, 0, 0xEE};
    switch (which) {
        case 0:
            if (gp_wrt("3", "ABC") != 0) return "gp_wrt";
            return {};
        case 1:
            std::memset(buffer, 0, sizeof buffer);
            if (gp_red("3", buffer, 32) != 0 || std::strcmp(buffer, "HELLO") != 0) return "gp_red";
            return {};
        case 2: {
            std::memset(buffer, 0, sizeof buffer);
            // A transfer that fills the requested size gives 61, a shorter one 0. Size 40 gets 40
            // bytes and expects 61; size 41 gets 40 bytes and expects 0.
            const int expected = PatternCount(transferSize) == transferSize ? 61 : 0;
            if (gp_tfrin("3", static_cast<unsigned>(transferSize), buffer) != expected) return "gp_tfrin status";
            for (size_t i = 0; i < PatternCount(transferSize); ++i)
                if (static_cast<uint8_t>(buffer[i]) != PatternByte(transferSize, i)) return "gp_tfrin data";
            // For an odd size the driver's data does hold a byte here, which the count excludes.
            // That byte is never 0 in the pattern (size 41, index 40: 1311 cut to 8 bits is 31),
            // so copying it would show.
            if (buffer[PatternCount(transferSize)] != 0) return "gp_tfrin wrote past the count";
            return {};
        }
        case 3:
            return gp_cli() == 0 ? "" : "gp_cli";
        case 4:
            // The error scripted for this request, ERROR_NOT_READY, must come back as 60; in the
            // trigger case below, ERROR_IO_DEVICE arriving after a pending start must come back as
            // 53.
            return gp_llo() == 60 ? "" : "gp_llo";
        case 5:
            return gp_trg("3") == 53 ? "" : "gp_trg";
        case 6:
            // Two addresses are polled but three status bytes are scripted, so 0x43 must not
            // appear in status[2].
            if (gp_rds("1,2", status) != 0 || status[0] != 0x41 || status[1] != 0x42 || status[2] != 0) return "gp_rds";
            return {};
        default:
            return InPort(0x2E6) == 0x5A ? "" : "InPort";
    }
}

// Parked transfers are finished in a shuffled order, a batch at a time, by
// another thread than the ones waiting for them.
class OutOfOrderCompleter {
   public:
    explicit OutOfOrderCompleter(FakeDriver& driver)
        : thread_([this, &driver] {
              // The seed is fixed, but the batches depend on thread timing, so the order of
              // completions still differs between runs.
              std::mt19937 random(12345);
              while (!stop_.load()) {
                  std::vector<ParkedRequest> parked = driver.TakeParked();
                  if (parked.size() < 2 && !stop_.load()) {
                      // Let a batch gather so that the order can differ from arrival.
                      std::this_thread::sleep_for(std::chrono::microseconds(300));
                      std::vector<ParkedRequest> more = driver.TakeParked();
                      for (auto& p : more) parked.push_back(std::move(p));
                  }
                  // Shuffles indexes instead of the requests, so that a changed order can be
                  // recognised. With three parked, {2, 0, 1} finishes the last arrival first.
                  std::vector<size_t> order(parked.size());
                  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
                  std::shuffle(order.begin(), order.end(), random);
                  // Only this thread writes largestBatch, so the separate load and store cannot
                  // lose an update; it is atomic for the test thread that reads it.
                  largestBatch = std::max(largestBatch.load(), parked.size());
                  for (size_t i = 0; i < order.size(); ++i) {
                      // The first displaced index marks the batch as reordered and ends the scan,
                      // so a batch counts once. A shuffle that happens to keep the arrival order
                      // does not count.
                      if (order[i] != i) {
                          ++reordered;
                          break;
                      }
                  }
                  for (size_t index : order) {
                      ParkedRequest& p = parked[index];
                      // The output size identifies the caller, as each worker uses its own. Size
                      // 40 starts with byte 216 and size 41 with 247, so swapped replies differ
                      // from the first byte on.
                      const size_t size = p.seen.outputSize;
                      Bytes data(size);
                      for (size_t i = 0; i < size; ++i) data[i] = PatternByte(size, i);
                      p.Finish(Outcome::Ok(std::move(data)).WithCount(PatternCount(size)));
                  }
              }
          }) {}
    // The callers must have ended before this runs: a transfer parked after the last TakeParked
    // would find nobody to finish it.
    ~OutOfOrderCompleter() {
        stop_ = true;
        thread_.join();
    }

    std::atomic<size_t> largestBatch{0};
    std::atomic<size_t> reordered{0};

   private:
    std::atomic<bool> stop_{false};
    // Declared last because the thread starts in the initializer list and uses the counters and
    // stop_ at once; members are initialised in declaration order.
    std::thread thread_;
};

// Eight threads make 2000 calls each through one handle while the completer answers their
// transfers out of order. Any mixed-up status or buffer shows as a wrong result, any lost or
// repeated request in the total.
TEST_F(ConcurrencyTest, ManyThreadsShareTheHandleAndEveryCallGetsItsOwnResult) {
    std::atomic<int> wrong{0};
    std::string firstWrong;
    std::mutex firstWrongMutex;
    {
        OutOfOrderCompleter completer(*driver);
        std::vector<std::thread> workers;
        for (int t = 0; t < kWorkers; ++t) {
            workers.emplace_back([&, t] {
                const size_t transferSize = 40 + static_cast<size_t>(t);  // one size per thread
                for (int i = 0; i < kRoundsPerWorker * kCallsPerRound; ++i) {
                    // The offset t starts each thread at a different call, so different kinds
                    // overlap. Over the whole loop each thread still makes each of the 8 calls 250
                    // times.
                    const std::string fault = MixedCall((i + t) % kCallsPerRound, transferSize);
                    // Only the thread that raises the count from 0 stores its fault, so the
                    // message names one call and later faults are just counted.
                    if (!fault.empty() && wrong.fetch_add(1) == 0) {
                        std::lock_guard lock(firstWrongMutex);
                        firstWrong = fault;
                    }
                }
            });
        }
        // The workers are joined inside the block, while the completer still lives; their last
        // transfers need it to return.
        for (auto& w : workers) w.join();
        EXPECT_GE(completer.largestBatch.load(), 2u) << "the completions were never out of order";
        EXPECT_GT(completer.reordered.load(), 0u);
    }
    EXPECT_EQ(wrong.load(), 0) << "first wrong call: " << firstWrong;
    // 8 * 250 * 13 = 26000 requests.
    EXPECT_EQ(driver->Requests(), size_t{kWorkers} * kRoundsPerWorker * kRequestsPerRound) << "requests lost";
}

// Worker threads running the mix until the object goes out of scope.
class BackgroundLoad {
   public:
    // Thread t transfers 50 + t bytes, so more than 14 threads would pass the limit of MixedCall's
    // buffer. An OutOfOrderCompleter must outlive this object, or the join in the destructor could
    // wait on a parked transfer.
    explicit BackgroundLoad(int threads) {
        for (int t = 0; t < threads; ++t) {
            workers_.emplace_back([this, t] {
                for (int i = 0; !stop_.load(); ++i)
                    if (!MixedCall((i + t) % kCallsPerRound, 50 + static_cast<size_t>(t)).empty()) ++wrong;
            });
        }
    }
    ~BackgroundLoad() {
        stop_ = true;
        for (auto& w : workers_) w.join();
    }
    std::atomic<int> wrong{0};

   private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

TEST_F(ConcurrencyTest, TheNotifyThreadIsArmedAndAnsweredRepeatedlyUnderLoad) {
    HWND window = gpcard_create_message_window();
    ASSERT_NE(window, nullptr);
    constexpr int kArmings = 30;
    {
        OutOfOrderCompleter completer(*driver);
        // Declared after the completer and so destroyed before it, which lets the load's last
        // transfers finish.
        BackgroundLoad load(4);
        for (int round = 0; round < kArmings; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(gp_srq(window, 1), 0);
            // The wait must have reached the driver before it is answered or disarmed, so that
            // each round ends a wait that is really held.
            ASSERT_TRUE(driver->WaitForHeldWaits());
            // Even rounds end by a service request and expect notice 1, odd ones by disarming and
            // expect notice 4, 15 of each.
            const bool byServiceRequest = round % 2 == 0;
            if (byServiceRequest)
                driver->RaiseServiceRequest();
            else
                EXPECT_EQ(gp_srq(window, 0), 0);
            MSG msg{};
            ASSERT_TRUE(WaitUntil([&] { return PeekMessageA(&msg, window, 0, 0, PM_REMOVE) != FALSE; }));
            EXPECT_EQ(msg.message, WM_GP_SRQ);
            EXPECT_EQ(msg.wParam, static_cast<WPARAM>(byServiceRequest ? GP_SRQ_NOTICE_1 : GP_SRQ_NOTICE_4));
            // One arming, one message.
            ASSERT_TRUE(NotifyThreadsEnded());
            // With the notify thread gone nothing more can be posted for this arming, so an empty
            // queue here proves there was a single message.
            EXPECT_FALSE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));
        }
        EXPECT_EQ(load.wrong.load(), 0);
    }
    EXPECT_EQ(driver->AnsweredWaits(), size_t{kArmings});
    gpcard_destroy_message_window(window);
}

// Four threads compete to arm the notification, and any of them may end an arming that another
// made. Each successful arming must still bring exactly one notice to the window it was made with.
TEST_F(ConcurrencyTest, ArmingAndDisarmingFromSeveralThreadsLosesNoNotice) {
    constexpr int kThreads = 4;
    constexpr int kArmingsPerThread = 6;
    std::atomic<int> finished{0};
    std::atomic<bool> allAnswered{false};
    std::atomic<int> refused{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    // Plain ints are enough: each thread touches only its own element, and the test reads them
    // after the join.
    std::vector<int> armings(kThreads, 0), notices(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A window's messages can be fetched only by the thread that created it, so each
            // thread creates, drains and destroys its own.
            HWND window = gpcard_create_message_window();
            std::mt19937 random(static_cast<unsigned>(t));
            auto drain = [&] {
                MSG msg;
                while (PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) {
                    if (msg.message != WM_GP_SRQ || (msg.wParam != GP_SRQ_NOTICE_1 && msg.wParam != GP_SRQ_NOTICE_4))
                        ++unexpected;
                    ++notices[t];
                }
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (armings[t] < kArmingsPerThread && std::chrono::steady_clock::now() < deadline) {
                const int result = gp_srq(window, 1);
                if (result == 0) {
                    ++armings[t];
                } else if (result == -2) {
                    ++refused;  // another thread's notify thread holds the slot
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                } else {
                    ++unexpected;  // notification on cannot fail here, nor any other step
                }
                // This step also follows a refused arming, so a thread often ends the arming of
                // the one that refused it.
                switch (random() % 3) {
                    case 0:
                        if (gp_srq(window, 0) != 0) ++unexpected;
                        break;
                    case 1:
                        driver->RaiseServiceRequest();
                        break;
                    default:
                        break;  // left armed for another thread to end
                }
                drain();
            }
            ++finished;
            // Every notice of this thread's armings comes to its own window.
            WaitUntil([&] {
                // Draining belongs in the condition, since notices[t] grows only when messages are
                // fetched.
                drain();
                return allAnswered.load() && notices[t] >= armings[t];
            });
            // The condition is met as soon as enough notices have come; this pause and last drain
            // let a surplus one be counted, which the equality check below would then report.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            drain();
            gpcard_destroy_message_window(window);
        });
    }
    // Longer than the 60 seconds the threads allow themselves, so a stalled arming loop ends by
    // its own deadline first.
    EXPECT_TRUE(WaitUntil([&] { return finished.load() == kThreads; }, std::chrono::seconds(90)));
    // Whatever is still armed ends when the notification is turned off.
    EXPECT_TRUE(WaitUntil([&] {
        // A null window will do, as this only disarms. It is repeated until no thread handle is
        // open, meaning the last notify thread has ended.
        gp_srq(nullptr, 0);
        return OpenHandles(HandleKind::Thread) == 0;
    }));
    // Set only now, so that no thread destroys its window while a notify thread may still post to
    // it.
    allAnswered = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Without a refusal the threads merely took turns and the test showed nothing about
    // contention.
    EXPECT_GT(refused.load(), 0) << "the armings never overlapped";
    size_t armed = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(armings[t], kArmingsPerThread) << "thread " << t;
        EXPECT_EQ(notices[t], armings[t]) << "thread " << t;
        armed += static_cast<size_t>(armings[t]);
    }
    // Refused attempts are not in armed, so each successful arming must match one answered wait,
    // 24 in all.
    EXPECT_EQ(driver->AnsweredWaits(), armed);
    std::printf("%zu armings, %d refused while another was armed\n", armed, refused.load());
}

}  // namespace
}  // namespace gpcard::testing
