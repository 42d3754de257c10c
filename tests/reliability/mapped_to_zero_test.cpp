// A request that fails at once with ERROR_IO_INCOMPLETE, which the status
// table maps to 0, has still not succeeded: an immediate-style request then
// delivers no output, and an addressing request that failed so sent no list,
// so the addressed operation ends as for an empty list, without its own request.
// The library's own users of the resource record see that none came, although
// GetMyCardResource itself returns the mapped 0.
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
