// A million mixed requests (finished at once, pending, failing) from several
// threads: every result as scripted, every request counted, and the handle and
// heap figures the same at the end as after the warm-up.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loaded_card.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GPCARD_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GPCARD_SANITIZER_HEAP 1
#endif
#endif
#ifdef GPCARD_SANITIZER_HEAP
// From the sanitizer runtime's allocator interface (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#ifndef GPCARD_SOAK_DEFAULT_REQUESTS
#define GPCARD_SOAK_DEFAULT_REQUESTS 1000000
#endif

namespace gpcard::testing {
namespace {

using standin::test::HandleKind;
using standin::test::OpenHandles;

// Bytes in use on the heap, as the allocator in charge counts them.
size_t HeapInUse() {
#ifdef GPCARD_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// GPCARD_SOAK_REQUESTS overrides the build's figure (smaller under sanitizers).
size_t SoakRequests() {
    if (const char* text = std::getenv("GPCARD_SOAK_REQUESTS"); text != nullptr && text[0] != '\0')
        return std::strtoull(text, nullptr, 10);
    return GPCARD_SOAK_DEFAULT_REQUESTS;
}

constexpr int kThreads = 4;
constexpr size_t kRequestsPerRound = 11;

// One round of the mix: immediate, pending and failing requests, and a call
// refused before any request.  The number of wrong results.
int MixedRound() {
    int wrong = 0;
    char buffer[16];
    wrong += gp_cli() != 0;                            // immediate
    wrong += InPort(0x2E6) != 0x5A;                    // immediate, with output
    wrong += gp_red("3", buffer, sizeof buffer) != 0;  // addressed, immediate
    wrong += gp_wrt("3", "ABC") != 0;                  // addressed, pending
    wrong += gp_tfrins(sizeof buffer, buffer) != 24;   // pending, short
    wrong += gp_llo() != 60;                           // fails at once
    wrong += gp_trg("3") != 53;                        // addressed, fails after pending
    wrong += gp_tmout(1) != -9;                        // fails with an error not singled out
    wrong += gp_wrt("0", "ABC") != -1;                 // the own address: no request at all
    return wrong;
}

class SoakTest : public LoadedCard<FakeDriver> {
   protected:
    void SetUp() override {
        LoadedCard::SetUp();
        driver->SetLogging(false);
        driver->SetPendDelay(std::chrono::microseconds(20));
        driver->Script(IOCTL_GP_IN_BYTE, Outcome::Ok(Bytes{0x5A}));
        driver->Script(IOCTL_GP_READ, Outcome::Ok(Bytes{'1', '\r', '\n'}));
        driver->Script(IOCTL_GP_WRITE, Outcome::PendOk());
        driver->Script(IOCTL_GP_TRANSFER_IN_NEXT, Outcome::PendOk(Bytes(8, 0x33)));
        driver->Script(IOCTL_GP_LOCAL_LOCKOUT, Outcome::Fail(ERROR_NOT_READY));
        driver->Script(IOCTL_GP_TRIGGER, Outcome::PendFail(ERROR_IO_DEVICE));
        driver->Script(IOCTL_GP_SET_TIMEOUT, Outcome::Fail(ERROR_INVALID_FUNCTION));
    }

    // Runs `rounds` rounds on each of the threads; the number of wrong results.
    static int RunRounds(size_t rounds) {
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                int mine = 0;
                for (size_t i = 0; i < rounds; ++i) mine += MixedRound();
                wrong += mine;
            });
        }
        for (auto& t : threads) t.join();
        return wrong.load();
    }
};

TEST_F(SoakTest, AMillionMixedRequestsLeaveTheHandleAndHeapFiguresUnchanged) {
    const size_t rounds = std::max<size_t>(SoakRequests() / (kRequestsPerRound * kThreads), 1);
    // The warm-up fills the allocator's caches and the driver's queues.
    ASSERT_EQ(RunRounds(200), 0);
    const size_t handles = OpenHandles(HandleKind::Any);
    const size_t heap = HeapInUse();
    const size_t requestsBefore = driver->Requests();

    EXPECT_EQ(RunRounds(rounds), 0);

    const size_t requests = driver->Requests() - requestsBefore;
    EXPECT_EQ(requests, rounds * kRequestsPerRound * kThreads);
    EXPECT_EQ(OpenHandles(HandleKind::Any), handles);
    EXPECT_EQ(OpenHandles(HandleKind::Event), 0u);
    const size_t heapAfter = HeapInUse();
    // One block kept per call would be megabytes by now.
    EXPECT_LT(heapAfter > heap ? heapAfter - heap : 0, size_t{256} * 1024)
        << "heap in use before " << heap << ", after " << heapAfter;
    RecordProperty("requests", std::to_string(requests));
    std::printf("soak: %zu requests, heap in use %zu -> %zu bytes, %zu handles\n", requests, heap, heapAfter, handles);
}

}  // namespace
}  // namespace gpcard::testing
