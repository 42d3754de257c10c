// The daemon against hostile and careless clients: held and pending requests
// cost no threads, announced inputs cost only the bytes that came, inputs of
// any legal size work or fail alone, a device's buffers stay bounded, work
// grows with the input and not its square, a stop ends the daemon whatever
// the clients do, and many connections leave memory and threads flat.
// Memory and threads are read from /proc/PID/status of the daemon.
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "wire_support.h"

namespace gpsim {
namespace {

constexpr uint32_t kMiB = 1u << 20;

// ThreadSanitizer's shadow memory grows the resident size with every byte
// touched, so the daemon's memory is measured in the other builds only.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

class HostileClientTest : public WireTest {
   protected:
    void SetUp() override {
        WireTest::SetUp();
        // Under AddressSanitizer freed memory would stay resident in its
        // quarantine; without one, the daemon's VmRSS is what it keeps.
        auto env = Env();
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        daemon_.emplace(std::vector<std::string>{"--seed", "1"}, env);
        auto path = daemon_->WaitReady();
        ASSERT_TRUE(path) << daemon_->Errors();
        path_ = *path;
    }
    long Threads() const { return ProcStatus(daemon_->pid(), "Threads"); }
    long RssKiB() const { return ProcStatus(daemon_->pid(), "VmRSS"); }
    std::string ProcFile(const std::string& name) const {
        return "/proc/" + std::to_string(daemon_->pid()) + "/" + name;
    }
    // A round trip on a connection of its own: the daemon has read and
    // handled everything sent before it.
    void Settle() {
        Client c(path_);
        EXPECT_EQ(c.Call(IOCTL_GP_GET_RESOURCE, {}, 16).error, 0u);
    }
    static std::string Text(const std::string& s) { return s + '\0'; }

    std::optional<Daemon> daemon_;
    std::string path_;
};

TEST_F(HostileClientTest, HeldAndPendingRequestsCostNoThreadsAndTheLimitRefusesAlone) {
    Client c(path_);
    ASSERT_EQ(c.Call(IOCTL_GP_SET_TIMEOUT, Le32(0)).error, 0u);
    ASSERT_EQ(c.List({7}).error, 0u);
    // 300 held notification waits and 212 reads that wait for a talker.
    for (uint32_t id = 1; id <= 300; ++id) c.Send(id, IOCTL_GP_SRQ_NOTIFY_WAIT, {}, 4);
    for (uint32_t id = 301; id <= 512; ++id) c.Send(id, IOCTL_GP_READ, {}, 64);
    for (uint32_t id = 301; id <= 512; ++id) {
        auto r = c.Receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, kReplyPending) << r->id;
    }
    EXPECT_EQ(Threads(), 1) << "one thread serves every connection";

    // One request over the limit fails with a clear error; the rest stay.
    c.Send(513, IOCTL_GP_GET_RESOURCE, {}, 16);
    auto refused = c.Receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->id, 513u);
    EXPECT_EQ(refused->error, 1450u);
    Client other(path_);
    EXPECT_EQ(other.Call(IOCTL_GP_GET_RESOURCE, {}, 16).error, 0u);
    other.List({7});
    EXPECT_EQ(other.Call(IOCTL_GP_WRITE, Text("*IDN?")).error, 0u);
    auto read = c.Receive();  // the first waiting read takes the answer
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, 301u);
    EXPECT_EQ(read->data, "GPCARD,DIG-2000,SIM00007,1.0\n");
    EXPECT_EQ(other.Call(IOCTL_GP_SRQ_NOTIFY_OFF).error, 0u);
    std::set<uint32_t> answered;
    for (int i = 0; i < 300; ++i)
        if (auto r = c.Receive()) answered.insert(r->id);
    EXPECT_EQ(answered.size(), 300u);
}

// 16 connections of one client ask for 8,192 waits: they fill the card's
// shared slots (8,192 less 8 kept for each of the 256 connections it may
// serve) and their own 8 each, and are refused the rest; a later client still
// has its 8, and everyone is answered what needs no wait.
TEST_F(HostileClientTest, ACardFullOfWaitingRequestsKeepsEachConnectionsShare) {
    constexpr int kHolders = 16;
    constexpr size_t kReserved = 8, kShared = 8192 - 256 * kReserved;
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.push_back(std::make_unique<Client>(path_));
        std::string waits;
        for (uint32_t id = 1; id <= 512; ++id) waits += HeaderBytes(id, IOCTL_GP_SRQ_NOTIFY_WAIT, 0, 4);
        holders.back()->SendRaw(waits);
    }
    size_t refused = 0;
    const size_t expected_refused = kHolders * 512 - kShared - kHolders * kReserved;
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         refused < expected_refused && std::chrono::steady_clock::now() < end;)
        for (auto& h : holders)
            while (auto r = h->Receive(10ms)) refused += r->error == 1450u;
    EXPECT_EQ(refused, expected_refused);

    Client late(path_);
    EXPECT_EQ(late.Call(IOCTL_GP_GET_RESOURCE, {}, 16).error, 0u);
    for (uint32_t id = 1; id <= kReserved; ++id) late.Send(id, IOCTL_GP_SRQ_NOTIFY_WAIT, {}, 4);
    EXPECT_EQ(late.Call(IOCTL_GP_SRQ_NOTIFY_WAIT, {}, 4).error, 1450u) << "its share is held, no more";
    EXPECT_EQ(late.Call(IOCTL_GP_SRQ_NOTIFY_OFF).error, 0u);
    for (uint32_t i = 0; i < kReserved; ++i) {
        auto r = late.Receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, Le32(4)) << "the held waits, answered by notify off";
    }
    for (auto& h : holders) {
        auto r = h->Receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, Le32(4));
    }
    // Answered, they made room: a wait beyond the share is held again.
    for (uint32_t id = 1; id <= kReserved + 1; ++id) late.Send(id, IOCTL_GP_SRQ_NOTIFY_WAIT, {}, 4);
    EXPECT_FALSE(late.Receive(200ms));
}

TEST_F(HostileClientTest, AnnouncedInputsCostOnlyTheBytesThatCame) {
    Settle();
    const long before = RssKiB();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<Client>(path_));
        idle.back()->SendRaw(HeaderBytes(1, IOCTL_GP_TRANSFER_OUT, 64 * kMiB, 0) + "0123456789");
    }
    Settle();
    if (kMemoryMeasured) {
        EXPECT_LT(RssKiB() - before, 16 * 1024) << "16 announced inputs of 64 MiB, 10 bytes each sent";
    }
}

// One client makes every reply of a batch large and never reads: the daemon
// dispatches no further than the connection's budget, serves the others
// meanwhile, and goes on as the client reads, to the last reply.
TEST_F(HostileClientTest, ABatchNeverReadStopsAtItsBudgetAndGoesOnAsTheClientReads) {
    constexpr uint32_t kPairs = 1400, kBlock = 200'000;  // 100,000 points of 2 bytes
    Client flood(path_);
    ASSERT_EQ(flood.List({7}).error, 0u);
    ASSERT_EQ(flood.Call(IOCTL_GP_WRITE, Text(":WAV:POIN 100000")).error, 0u);
    Settle();
    const long before = RssKiB();
    std::ofstream(ProcFile("clear_refs")) << "5";  // the peak from here on
    std::string batch = RequestBytes(1, IOCTL_GP_SET_ADDRESS_LIST, std::string("\x87\x28", 2) + std::string(14, '\0'));
    for (uint32_t i = 0; i < kPairs; ++i)
        batch += RequestBytes(2 + 2 * i, IOCTL_GP_WRITE, Text(":WAV:DATA?")) +
                 RequestBytes(3 + 2 * i, IOCTL_GP_READ, {}, kBlock + 16);
    flood.SendRaw(batch);
    std::this_thread::sleep_for(300ms);
    Settle();
    if (kMemoryMeasured) {
        EXPECT_LT(ProcStatus(daemon_->pid(), "VmHWM") - before, 12 * 1024)
            << "KiB: 8 MiB of replies, one more reply and the waveform's own copy at most";
    }
    uint32_t read = 0;
    while (auto r = flood.Receive(5s)) {
        if (r->id % 2 == 1 && r->id > 1) {
            EXPECT_EQ(r->error, 0u) << r->id;
            EXPECT_GT(r->data.size(), kBlock) << r->id;
            EXPECT_EQ(r->id, 3 + 2 * read) << "in order";
            ++read;
        }
        if (read == kPairs) break;
    }
    EXPECT_EQ(read, kPairs) << "every read answered as the client reads";
}

struct LargeInput {
    const char* name;
    uint32_t code;
    uint32_t output_size;
    uint32_t error;
};

class LargeInputTest : public HostileClientTest, public ::testing::WithParamInterface<LargeInput> {};

// Larger than the 64 MiB the daemon once took for broken framing.
TEST_P(LargeInputTest, WorksOrFailsAloneAndTheConnectionGoesOn) {
    const LargeInput& p = GetParam();
    Client c(path_);
    ASSERT_EQ(c.List({22}).error, 0u);
    const std::string input(80 * kMiB, 'x');
    c.Send(1, p.code, input, p.output_size);
    std::optional<Reply> done;
    for (int i = 0; i < 2 && !(done && done->kind == kReplyCompleted); ++i) done = c.Receive(20s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, 1u);
    EXPECT_EQ(done->kind, kReplyCompleted);
    EXPECT_EQ(done->error, p.error);
    EXPECT_EQ(c.Call(IOCTL_GP_GET_RESOURCE, {}, 16).error, 0u) << "the same connection is served";
    // The device is unharmed: a message too long for it is refused as a
    // command error when it ends (here), and the device answers again.
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, Text("")).error, 0u);
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, Text("*IDN?")).error, 0u);
    EXPECT_EQ(c.Call(IOCTL_GP_READ, {}, 100).data, "GPCARD,DMM-1000,SIM00022,1.0\n");
    if (kMemoryMeasured) {
        EXPECT_LT(RssKiB(), 256 * 1024);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, LargeInputTest,
                         ::testing::Values(LargeInput{"TransferOut", IOCTL_GP_TRANSFER_OUT, 0, 0},
                                           LargeInput{"TransferOutUnterminated", IOCTL_GP_TRANSFER_OUT_UNT, 0, 0},
                                           LargeInput{"TextWithoutItsNul", IOCTL_GP_WRITE, 0, 87},
                                           LargeInput{"WriteWithAnOutput", IOCTL_GP_TRANSFER_OUT, 4, 87},
                                           LargeInput{"FixedRecord", IOCTL_GP_SET_TIMEOUT, 0, 87},
                                           LargeInput{"Read", IOCTL_GP_READ, 64, 87},
                                           LargeInput{"UnknownCode", 0x12345678, 0, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HostileClientTest, ADevicesInputBufferIsBounded) {
    Client c(path_);
    ASSERT_EQ(c.List({22}).error, 0u);
    Settle();
    const long before = RssKiB();
    // 192 MiB without a terminator or EOI: one message far beyond the buffer.
    // Where memory is not measured, 80 MiB (past the 64 MiB buffer by a whole
    // write) shows the loss as well, in a fraction of a slow build's time.
    const int writes = kMemoryMeasured ? 12 : 5;
    for (int i = 0; i < writes; ++i)
        ASSERT_EQ(c.Call(IOCTL_GP_TRANSFER_OUT_UNT, std::string(16 * kMiB, 'x')).error, 0u);
    if (kMemoryMeasured) {
        EXPECT_LT(RssKiB() - before, 100 * 1024);
    }
    ASSERT_EQ(c.Call(IOCTL_GP_WRITE, Text("")).error, 0u);  // its end: LF with EOI
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, Text(":SYST:ERR?")).error, 0u);
    EXPECT_EQ(c.Call(IOCTL_GP_READ, {}, 100).data, "-100,\"Command error\"\n");
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, Text("*IDN?")).error, 0u);
    EXPECT_EQ(c.Call(IOCTL_GP_READ, {}, 100).data, "GPCARD,DMM-1000,SIM00022,1.0\n");
}

TEST_F(HostileClientTest, AWriteOfManyShortMessagesStallsNobody) {
    Client writer(path_), other(path_);
    ASSERT_EQ(writer.List({22}).error, 0u);
    std::string messages;
    while (messages.size() < 4 * kMiB) messages += "*ESE 1\n";
    writer.Send(1, IOCTL_GP_TRANSFER_OUT, messages);
    const auto start = std::chrono::steady_clock::now();
    auto done = writer.Receive(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error, 0u);
    EXPECT_EQ(other.Call(IOCTL_GP_GET_RESOURCE, {}, 16).error, 0u);
    // Linear work takes well under a second here; the square of it took 27 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A message of many units keeps no result per unit: 60 MiB of "*CLS;" (12
// million units) cost the daemon the memory of one unit, not gigabytes.
// Under AddressSanitizer a unit costs 20 times as much: 8 MiB there.
TEST_F(HostileClientTest, AMessageOfManyUnitsCostsTheMemoryOfOneUnit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr size_t kMessageBytes = 8 * kMiB;
#else
    constexpr size_t kMessageBytes = 60 * kMiB;
#endif
    Client c(path_);
    ASSERT_EQ(c.List({22}).error, 0u);
    std::string message;
    message.reserve(kMessageBytes + 16);
    while (message.size() < kMessageBytes) message += "*CLS;";
    message += "*ESE 36";
    c.Send(100, IOCTL_GP_TRANSFER_OUT, message);
    std::optional<Reply> done;
    while ((done = c.Receive(60s)) && done->kind != kReplyCompleted) {
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error, 0u);
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, Text("*ESE?")).error, 0u);
    EXPECT_EQ(c.Call(IOCTL_GP_READ, {}, 100).data, "36\n") << "the message ran to its last unit";
    if (kMemoryMeasured) {
        EXPECT_LT(ProcStatus(daemon_->pid(), "VmHWM"), 100 * 1024) << "KiB at the daemon's peak";
    }
}

struct StopSignal {
    const char* name;
    int signal;
};

class StopTest : public HostileClientTest, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(StopTest, EndsTheDaemonWithinASecondWhateverItsClientsDo) {
    // One client sends and never reads, one holds a request, one stops in
    // the middle of a header.
    Client flood(path_), held(path_), cut(path_);
    std::string requests;
    for (uint32_t id = 1; id <= 20000; ++id) requests += HeaderBytes(id, IOCTL_GP_GET_RESOURCE, 0, 16);
    ::fcntl(flood.fd(), F_SETFL, O_NONBLOCK);
    ::send(flood.fd(), requests.data(), requests.size(), MSG_NOSIGNAL);
    held.Send(1, IOCTL_GP_SRQ_NOTIFY_WAIT, {}, 4);
    cut.SendRaw(HeaderBytes(1, IOCTL_GP_WRITE, 100, 0).substr(0, 9));
    Settle();
    const auto start = std::chrono::steady_clock::now();
    ::kill(daemon_->pid(), GetParam().signal);
    EXPECT_EQ(daemon_->Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    auto r = held.Receive(1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 995u) << "what was outstanding completes with an error";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest,
                         ::testing::Values(StopSignal{"Term", SIGTERM}, StopSignal{"Interrupt", SIGINT}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HostileClientTest, ConnectionsOverTheLimitAreClosedAndTheOthersServed) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 256; ++i) {
        clients.push_back(std::make_unique<Client>(path_));
        ASSERT_EQ(clients.back()->Call(IOCTL_GP_GET_MY_ADDRESS, {}, 4).error, 0u) << i;
    }
    Client extra(path_);
    EXPECT_TRUE(extra.Closed()) << "the 257th connection";
    EXPECT_EQ(clients.front()->Call(IOCTL_GP_GET_RESOURCE, {}, 16).error, 0u);
    clients.pop_back();
    std::this_thread::sleep_for(500ms);  // the daemon sees that one go
    Client again(path_);
    EXPECT_EQ(again.Call(IOCTL_GP_GET_RESOURCE, {}, 16).error, 0u);
    EXPECT_EQ(Threads(), 1);
}

// Many connections, opened and closed over and over, with queries and
// answers: the daemon's threads and memory are the same at the end as after
// the first rounds.  Bounded in rounds; loopback only.
TEST_F(HostileClientTest, SoakWithManyConnectionsKeepsMemoryAndThreadsFlat) {
    constexpr int kWorkers = 8, kConnectionsPerWorker = 16, kRounds = 40, kQueriesPerRound = 4;
    std::atomic<int> failures{0};
    std::atomic<long> max_threads{0};
    // The callers serialise their exchanges with the one instrument, as they
    // must: a message from one discards an answer another has not read yet.
    std::mutex exchange;
    auto work = [&](int rounds) {
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w)
            workers.emplace_back([&] {
                for (int round = 0; round < rounds; ++round) {
                    std::vector<std::unique_ptr<Client>> mine;
                    for (int i = 0; i < kConnectionsPerWorker; ++i) mine.push_back(std::make_unique<Client>(path_));
                    // Sampled with all of them open.
                    for (long t = Threads(), m = max_threads.load();
                         t > m && !max_threads.compare_exchange_weak(m, t);) {
                    }
                    for (auto& c : mine) {
                        c->List({22});  // the address list is the card's: the same for all
                        for (int q = 0; q < kQueriesPerRound; ++q) {
                            std::lock_guard lock(exchange);
                            if (c->Call(IOCTL_GP_WRITE, std::string("*IDN?\0", 6)).error != 0) ++failures;
                            if (c->Call(IOCTL_GP_READ, {}, 100).data.empty()) ++failures;
                        }
                    }
                }
            });
        for (auto& t : workers) t.join();
    };
    work(4);
    const long rss = RssKiB();
    work(kRounds);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(max_threads.load(), 1) << "one thread for every connection";
    if (kMemoryMeasured) {
        EXPECT_LT(RssKiB() - rss, 4 * 1024) << "KiB at the start of the soak: " << rss;
    }
}

}  // namespace
}  // namespace gpsim
