#include "bench_test.h"

#include <cstdio>
#include <cstdlib>

namespace gpcard::integration {

namespace {
// A hang guard, not a time goal: under the sanitizers the daemon and the
// library run many times slower, and the largest transfers need the room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kTestLimit{90};
#else
constexpr std::chrono::seconds kTestLimit{15};
#endif
}  // namespace

GpcardLibrary& BenchTest::LibraryOfThisProgram() {
    BenchEnvironment* environment = BenchEnvironment::Current();
    if (environment == nullptr) {
        // The environment's own failure has been reported; there is no card.
        std::fprintf(stderr, "no simulated card: the test environment did not set up\n");
        // The caller binds a reference, so there is no null to hand back.
        std::abort();
    }
    return environment->library();
}

BenchTest::BenchTest(std::vector<std::string> instruments)
    : gp(LibraryOfThisProgram()),
      instruments_(std::move(instruments)),
      watchdog_(::testing::UnitTest::GetInstance()->current_test_info()->name(), kTestLimit) {}

void BenchTest::SetUp() {
    // What earlier tests may have left: an armed notification, the own
    // address, bus settings, queued responses, status enables and errors.
    ASSERT_EQ(gp.gp_srq(nullptr, 0), 0);
    ASSERT_EQ(gp.gp_init(0, 0, 0), 0);
    ASSERT_EQ(gp.gp_tmout(3), 0);
    ASSERT_EQ(gp.gp_delm(0, 0), 0);
    ASSERT_EQ(gp.gp_setdelay(0), 0);
    ASSERT_EQ(gp.gp_clr(""), 0);
    std::string all;
    for (const auto& address : instruments_) {
        ASSERT_EQ(gp.gp_wrt(address.c_str(), "*RST;*CLS;*SRE 0;*ESE 0"), 0) << address;
        // For addresses 4, 6 and 3 this builds "4 6 3 ", one list for a single poll.
        all += address + " ";
    }
    EXPECT_EQ(Poll(all, instruments_.size()), std::vector<unsigned char>(instruments_.size(), 0))
        << "an instrument still has something to say after the reset";
}

Reading BenchTest::Read(const std::string& address, unsigned size) {
    std::string buffer(size, '\0');
    Reading r;
    r.status = gp.gp_red(address.c_str(), buffer.data(), size);
    r.count = gp.gp_count();
    // A failed read leaves bytes empty while count still holds what moved; the range check keeps
    // the cast and substr within the buffer.
    if (r.status == 0 && r.count >= 0 && static_cast<unsigned>(r.count) <= size)
        r.bytes = buffer.substr(0, static_cast<size_t>(r.count));
    return r;
}

std::string BenchTest::Query(const std::string& address, const std::string& message) {
    const int written = gp.gp_wrt(address.c_str(), message.c_str());
    EXPECT_EQ(written, 0) << "gp_wrt(\"" << address << "\", \"" << message << "\")";
    if (written != 0) return {};
    Reading r = Read(address);
    EXPECT_EQ(r.status, 0) << "gp_red(\"" << address << "\") after \"" << message << "\"";
    return r.bytes;
}

std::vector<unsigned char> BenchTest::Poll(const std::string& addresses, size_t count) {
    // gp_rds is told no buffer size, so addresses may name 16 devices at most. A byte it leaves
    // unwritten stays 0xEE and cannot pass for a zero status.
    std::vector<unsigned char> status(16, 0xEE);
    EXPECT_EQ(gp.gp_rds(addresses.c_str(), status.data()), 0) << "gp_rds(\"" << addresses << "\")";
    status.resize(count);
    return status;
}

}  // namespace gpcard::integration
