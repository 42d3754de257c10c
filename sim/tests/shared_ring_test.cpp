// The daemon's end of the shared rings, against a client that makes its
// offer by hand: taken, refused for a spoilt memfd or by --no-shared-ring
// (the connection then goes on over the socket), and a client that writes an
// impossible ring position loses its connection and nothing else.
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include "shared_ring_map.h"
#include "wire_support.h"

namespace gpsim {
namespace {

namespace ring = gpcard::ring;

constexpr uint32_t kUnknownCode = 0x12345678;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorInvalidParameter = 87;

// A client's side of the rings, made as the library makes it.
struct ClientRings {
    int memfd = -1;
    int bells[4] = {-1, -1, -1, -1};
    uint8_t* base = nullptr;
    ring::Ends ends;

    explicit ClientRings(int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, int bell_flags = 0) {
        memfd = memfd_create("test-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_EQ(ftruncate(memfd, ring::MappingSize(ring::kMinCapacity)), 0);
        if (seals != 0) {
            EXPECT_EQ(fcntl(memfd, F_ADD_SEALS, seals), 0);
        }
        base = static_cast<uint8_t*>(
            mmap(nullptr, ring::MappingSize(ring::kMinCapacity), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
        for (int& b : bells) b = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | bell_flags);
        ends = ring::ClientEnds(base, ring::kMinCapacity);
    }
    ~ClientRings() {
        munmap(base, ring::MappingSize(ring::kMinCapacity));
        ::close(memfd);
        for (int b : bells) ::close(b);
    }

    // The offer, its descriptors attached.
    void Offer(int fd, uint32_t id) {
        const int fds[ring::kDescriptors] = {memfd, bells[0], bells[1], bells[2], bells[3]};
        ASSERT_EQ(ring::SendOffer(fd, id, ring::kMinCapacity, fds),
                  static_cast<ssize_t>(wire::kHeaderSize + ring::kOfferSize));
    }

    // The offer with `after` in the same message: bytes on the socket
    // behind the offer, which nothing may send.
    void OfferFollowedBy(int fd, uint32_t id, const std::string& after) {
        uint8_t offer[wire::kHeaderSize + ring::kOfferSize];
        ring::EncodeOfferRequest(id, ring::kMinCapacity, offer);
        const int fds[ring::kDescriptors] = {memfd, bells[0], bells[1], bells[2], bells[3]};
        iovec parts[2] = {{offer, sizeof offer}, {const_cast<char*>(after.data()), after.size()}};
        ASSERT_EQ(ring::SendWithDescriptors(fd, parts, 2, fds), static_cast<ssize_t>(sizeof offer + after.size()));
    }

    void Send(const std::string& bytes) {
        ASSERT_EQ(ends.out.Produce(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), bytes.size());
        if (ends.out.PeerWantsBell()) ring::Ring(bells[ring::kToServerData]);
    }
    // One whole reply from the daemon's ring, within 5 s.
    std::optional<Reply> Receive() {
        std::string bytes;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            uint8_t chunk[256];
            const std::size_t got = ends.in.Consume(chunk, sizeof chunk);
            bytes.append(reinterpret_cast<const char*>(chunk), got);
            if (bytes.size() >= 16 && bytes.size() >= 16 + wire::GetLe32(reinterpret_cast<uint8_t*>(&bytes[12]))) {
                auto p = reinterpret_cast<const uint8_t*>(bytes.data());
                return Reply{wire::GetLe32(p), wire::GetLe32(p + 4), wire::GetLe32(p + 8), bytes.substr(16)};
            }
            if (got == 0 && ends.in.ArmSleep()) {
                pollfd p{bells[ring::kToClientData], POLLIN, 0};
                ::poll(&p, 1, 100);
                ends.in.Disarm();
                ring::Drain(bells[ring::kToClientData]);
            }
        }
        return std::nullopt;
    }
};

class SharedRingTest : public WireTest {
   public:
    // The offer's answer on the socket.
    static Reply Offer(Client& c, ClientRings& rings) {
        rings.Offer(c.fd(), 7);
        std::optional<Reply> r = c.Receive();
        EXPECT_TRUE(r.has_value());
        return r.value_or(Reply{});
    }
};

TEST_F(SharedRingTest, AnAcceptedOfferMovesEveryLaterByteThroughTheRings) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path);
    Client c(*path);
    ClientRings rings;
    const Reply accept = Offer(c, rings);
    EXPECT_EQ(accept.id, 7u);
    EXPECT_EQ(accept.error, 0u);
    EXPECT_TRUE(ring::IsAccept(reinterpret_cast<const uint8_t*>(accept.data.data()), accept.data.size()));

    for (uint32_t id = 1; id <= 3; ++id) {
        rings.Send(RequestBytes(id, kUnknownCode, "input", 4));
        const std::optional<Reply> r = rings.Receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->id, id);
        EXPECT_EQ(r->error, kErrorInvalidFunction);
    }
    // Nothing comes on the socket any more but its end.
    pollfd p{c.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0);
}

TEST_F(SharedRingTest, ARefusedOfferLeavesTheConnectionOnTheSocket) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int seals;
        uint32_t error;
    } cases[] = {
        {"memfd not sealed", {}, 0, kErrorInvalidParameter},
        {"memfd that may still shrink", {}, F_SEAL_GROW | F_SEAL_SEAL, kErrorInvalidParameter},
        {"rings turned off", {"--no-shared-ring"}, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, kErrorInvalidFunction},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Daemon d(k.args, Env());
        auto path = d.WaitReady();
        ASSERT_TRUE(path);
        Client c(*path);
        ClientRings rings(k.seals);
        const Reply refusal = Offer(c, rings);
        EXPECT_EQ(refusal.error, k.error);
        EXPECT_TRUE(refusal.data.empty());
        EXPECT_EQ(c.Call(kUnknownCode).error, kErrorInvalidFunction);
    }
}

TEST_F(SharedRingTest, AnImpossibleRingPositionClosesThatConnectionOnly) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path);
    Client c(*path), other(*path);
    ClientRings rings;
    ASSERT_EQ(Offer(c, rings).error, 0u);
    // The client's "read" of the daemon's ring runs ahead of all it was given.
    ring::Control* to_client = ring::ControlAt(rings.base, ring::kToClientControl);
    std::atomic_ref<uint64_t>(to_client->read).store(1000);
    rings.Send(RequestBytes(1, kUnknownCode, {}, 0));
    EXPECT_TRUE(c.Closed());
    EXPECT_EQ(other.Call(kUnknownCode).error, kErrorInvalidFunction);
}

// The daemon rings a client's doorbells, which the client may have made
// blocking and full: its one loop must not wait on them, and the other
// clients are served.
TEST_F(SharedRingTest, ABlockingFullDoorbellOfOneClientStallsNoOther) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path);
    Client c(*path), other(*path);
    ClientRings rings;
    ASSERT_EQ(Offer(c, rings).error, 0u);
    const int bell = rings.bells[ring::kToClientData];
    ASSERT_EQ(fcntl(bell, F_SETFL, 0), 0);  // the daemon's file too
    const uint64_t full = ~uint64_t{0} - 1;
    ASSERT_EQ(::write(bell, &full, sizeof full), 8);
    ASSERT_TRUE(rings.ends.in.ArmSleep());  // asks for that bell with the reply
    rings.Send(RequestBytes(1, kUnknownCode, {}, 0));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(other.Call(kUnknownCode).error, kErrorInvalidFunction);
    uint64_t count;
    ASSERT_EQ(::read(bell, &count, sizeof count), 8);  // frees a daemon that did wait
}

// Nothing may follow the offer on the socket, also not in its own message:
// a request there ends the connection rather than being served.
TEST_F(SharedRingTest, BytesBehindTheOfferInItsMessageCloseTheConnection) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path);
    Client c(*path);
    ClientRings rings;
    rings.OfferFollowedBy(c.fd(), 7, RequestBytes(8, kUnknownCode, {}, 0));
    const std::optional<Reply> accept = c.Receive();
    ASSERT_TRUE(accept.has_value());
    EXPECT_EQ(accept->error, 0u);
    EXPECT_TRUE(c.Closed());
}

// The CPU time a process's threads have run, in ns.
int64_t CpuNs(pid_t pid) {
    int64_t total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        int64_t ns = 0;
        in >> ns;
        total += ns;
    }
    return total;
}

// The daemon's CPU per doorbell that brings nothing, rung every 200 us by a
// client on rings; and the client's request still answered after them.
int64_t CpuPerEmptyBell(const std::map<std::string, std::optional<std::string>>& env) {
    Daemon d({}, env);
    auto path = d.WaitReady();
    EXPECT_TRUE(path);
    if (!path) return -1;
    Client c(*path);
    ClientRings rings;
    EXPECT_EQ(SharedRingTest::Offer(c, rings).error, 0u);
    std::this_thread::sleep_for(20ms);
    constexpr int kBells = 1000;
    const int64_t before = CpuNs(d.pid());
    for (int i = 0; i < kBells; ++i) {
        const uint64_t one = 1;
        EXPECT_EQ(::write(rings.bells[ring::kToServerData], &one, sizeof one), 8);
        std::this_thread::sleep_for(200us);
    }
    const int64_t per_bell = (CpuNs(d.pid()) - before) / kBells;
    rings.Send(RequestBytes(1, kUnknownCode, {}, 0));
    const std::optional<Reply> r = rings.Receive();
    EXPECT_TRUE(r.has_value());
    return per_bell;
}

// The daemon spins for a while after work on a ring, not after a doorbell
// that brought none: a client that only rings would otherwise keep it
// spinning at a cost of one write now and then.  The floor is the same
// daemon on one CPU, where it never spins: a spin after each bell would add
// its 50 us.
TEST_F(SharedRingTest, ADoorbellThatBringsNoWorkStartsNoSpin) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "the daemon spins on several CPUs only";
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    // A spawned daemon runs where the spawning thread may.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int64_t floor = CpuPerEmptyBell(Env());
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    const int64_t spread = CpuPerEmptyBell(Env());
    EXPECT_LT(spread, floor + 25'000) << "ns of the daemon's CPU per bell; " << floor << " on one CPU";
}

// A doorbell in semaphore mode gives up one ring per read and stays
// readable: the daemon wakes for the client's rings, not for what its
// counter still holds.
TEST_F(SharedRingTest, ADoorbellThatStaysReadableDoesNotKeepTheDaemonBusy) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path);
    Client c(*path);
    ClientRings rings(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, EFD_SEMAPHORE);
    ASSERT_EQ(Offer(c, rings).error, 0u);
    const uint64_t many = uint64_t{1} << 40;
    ASSERT_EQ(::write(rings.bells[ring::kToServerData], &many, sizeof many), 8);
    std::this_thread::sleep_for(20ms);
    const int64_t before = CpuNs(d.pid());
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(CpuNs(d.pid()) - before, 20'000'000) << "ns of the daemon's CPU in 200 ms";
    rings.Send(RequestBytes(1, kUnknownCode, {}, 0));
    const std::optional<Reply> r = rings.Receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error, kErrorInvalidFunction);
}

// A client that goes is seen on the socket after what it had put in its
// ring: a request published there (its bell not rung) before the socket
// closed is still taken in and served, as bytes before the end of a socket.
TEST_F(SharedRingTest, AClientThatGoesHasWhatItPutInTheRingServedFirst) {
    Daemon d({"--trace"}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path);
    {
        Client c(*path);
        ClientRings rings;
        ASSERT_EQ(Offer(c, rings).error, 0u);
        std::string list(16, '\0');
        list[0] = static_cast<char>(0x96);
        list[1] = 0x28;
        const std::string request = RequestBytes(1, IOCTL_GP_SET_ADDRESS_LIST, list, 0);
        ASSERT_EQ(rings.ends.out.Produce(reinterpret_cast<const uint8_t*>(request.data()), request.size()),
                  request.size());
    }
    std::this_thread::sleep_for(50ms);
    std::string output;
    EXPECT_EQ(d.Stop(&output), 0);
    EXPECT_NE(output.find("SET_ADDRESS_LIST hex 96 28 00"), std::string::npos) << output;
}

}  // namespace
}  // namespace gpsim
