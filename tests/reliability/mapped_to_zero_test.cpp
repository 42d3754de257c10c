// A request that fails at once with ERROR_IO_INCOMPLETE, which the status
// table maps to 0, has still not succeeded: an immediate-style request then
// delivers no output, and an addressing request that failed so sent no list,
// so the addressed operation ends as for an empty list, without its own request.
// The library's own users of the resource record see that none came, although
// GetMyCardResource itself returns the mapped 0.
#include <cstring>

#include "card_fixture.h"

namespace gpcard::testing {
namespace {

class MappedToZeroTest : public CardTest {};

TEST_F(MappedToZeroTest, AFailedAddressingRequestIsFollowedByNoRequest) {
    unsigned char status[3] = {0xEE, 0xEE, 0xEE};
    char buffer[8] = {};
    const struct {
        const char* what;
        int (*call)(unsigned char*, char*);
        DWORD skipped;
    } cases[] = {
        {"gp_wrt", [](unsigned char*, char*) { return gp_wrt("3", "ABC"); }, IOCTL_GP_WRITE},
        {"gp_red", [](unsigned char*, char* b) { return gp_red("3", b, 8); }, IOCTL_GP_READ},
        {"gp_rds", [](unsigned char* s, char*) { return gp_rds("1,2", s); }, IOCTL_GP_SERIAL_POLL},
        {"gp_trg", [](unsigned char*, char*) { return gp_trg("3"); }, IOCTL_GP_TRIGGER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver->ClearLog();
        driver->ScriptOnce(IOCTL_GP_SET_ADDRESS_LIST, Outcome::Fail(ERROR_IO_INCOMPLETE));
        EXPECT_EQ(c.call(status, buffer), 0);
        EXPECT_EQ(driver->Codes(), std::vector<DWORD>{IOCTL_GP_SET_ADDRESS_LIST}) << "no " << std::hex << c.skipped;
    }
    EXPECT_EQ(status[0], 0xEE);
}

// Every call that reads a request's output: the driver fails that request with
// ERROR_IO_INCOMPLETE while delivering bytes and a count, and the call must
// return the mapped 0 (for the port calls, 0 cut to 16 bits) as for a request
// with no output: no status byte, word or answer taken from it, and no 61 or 24
// derived from its count.
TEST_F(MappedToZeroTest, NoCallUsesTheOutputOfAFailedRequest) {
    static unsigned char status[4];
    static unsigned short words[3];
    static char buffer[16];
    const Bytes delivered = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
    const struct {
        const char* what;
        DWORD code;
        uint32_t count;  // the count the failed request reports
        int64_t (*call)();
    } cases[] = {
        {"gp_rds", IOCTL_GP_SERIAL_POLL, 2, [] { return int64_t{gp_rds("1,2", status)}; }},
        {"wgp_rds", IOCTL_GP_SERIAL_POLL, 2, [] { return int64_t{wgp_rds("1,2", 65535, status)}; }},
        {"gp_rds1", IOCTL_GP_SERIAL_POLL_1, 2, [] { return int64_t{gp_rds1("1,2", status)}; }},
        {"wgp_rds1", IOCTL_GP_SERIAL_POLL_1, 2, [] { return int64_t{wgp_rds1("1,2", 65535, status)}; }},
        // A full buffer would give 61, a short piece 24.
        {"gp_tfrin", IOCTL_GP_TRANSFER_IN, 16, [] { return int64_t{gp_tfrin("3", sizeof buffer, buffer)}; }},
        {"wgp_tfrin", IOCTL_GP_TRANSFER_IN, 16, [] { return int64_t{wgp_tfrin("3", 65535, buffer, sizeof buffer)}; }},
        {"wgp_tfrin size 0", IOCTL_GP_TRANSFER_IN, 0, [] { return int64_t{wgp_tfrin("3", 65535, buffer, 0)}; }},
        {"gp_tfrins", IOCTL_GP_TRANSFER_IN_NEXT, 8, [] { return int64_t{gp_tfrins(sizeof buffer, buffer)}; }},
        {"wgp_tfrins", IOCTL_GP_TRANSFER_IN_NEXT, 0, [] { return int64_t{wgp_tfrins(buffer, sizeof buffer)}; }},
        {"gp_myadr", IOCTL_GP_GET_MY_ADDRESS, 4, [] { return int64_t{gp_myadr()}; }},
        {"gp_count", IOCTL_GP_GET_COUNT, 4, [] { return int64_t{gp_count()}; }},
        {"InPort", IOCTL_GP_IN_BYTE, 1, [] { return int64_t{InPort(0x2E6)}; }},
        {"wInPort", IOCTL_GP_IN_WORD, 2, [] { return int64_t{wInPort(0x2E6)}; }},
        {"OutPort", IOCTL_GP_OUT_BYTE, 1, [] { return int64_t{OutPort(0x2E6, 0x41)}; }},
        {"wOutPort", IOCTL_GP_OUT_WORD, 2, [] { return int64_t{wOutPort(0x2E6, 0x4142)}; }},
        {"GetMyCardResource", IOCTL_GP_GET_RESOURCE, 8,
         [] { return int64_t{GetMyCardResource(0, 0, 0, &words[1], &words[2])}; }},
        {"gp_cardinfo", IOCTL_GP_GET_RESOURCE, 8, [] { return int64_t{gp_cardinfo(&words[0], &words[1], &words[2])}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver->Reset();
        Outcome failed = Outcome::Fail(ERROR_IO_INCOMPLETE);
        failed.output = delivered;
        driver->ScriptOnce(c.code, std::move(failed).WithCount(c.count));
        std::memset(status, 0xEE, sizeof status);
        words[1] = words[2] = 0xEEEE;
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(status[0], 0xEE);
        EXPECT_EQ(status[1], 0xEE);
        EXPECT_EQ(words[1], 0xEEEE);
        EXPECT_EQ(words[2], 0xEEEE);
    }
}

TEST_F(MappedToZeroTest, AFailedResourceRequestWritesNothing) {
    driver->Script(IOCTL_GP_GET_RESOURCE, Outcome::Fail(ERROR_IO_INCOMPLETE));
    unsigned short base = 1, second = 2;
    EXPECT_EQ(GetMyCardResource(0, 0, 0, &base, &second), 0);
    EXPECT_EQ(base, 1);
    EXPECT_EQ(second, 2);
}

TEST_F(MappedToZeroTest, ResourceUsersSeeThatNoRecordCame) {
    driver->Script(IOCTL_GP_GET_RESOURCE, Outcome::Fail(ERROR_IO_INCOMPLETE));
    const struct {
        const char* what;
        int (*call)();
    } cases[] = {
        {"gp_lcl", [] { return gp_lcl(""); }},
        {"wgp_lcl", [] { return wgp_lcl("", 0); }},
        {"gp_init", [] { return gp_init(5, 0, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver->ClearLog();
        EXPECT_EQ(c.call(), -1);
        // No port write (to base 0 + 6) and no INIT.
        EXPECT_EQ(driver->Codes(), std::vector<DWORD>{IOCTL_GP_GET_RESOURCE});
        EXPECT_EQ(OwnAddress(), 0);
    }
}

}  // namespace
}  // namespace gpcard::testing
