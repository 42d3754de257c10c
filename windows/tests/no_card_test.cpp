// gpcard.dll loaded with no card present: it loads, every request fails with
// -9 and each function reports that the way its description says.  Run
// before the test driver is installed.
#include <gtest/gtest.h>

#include <cstring>

#include "gpcard_module.h"
#include "srq_window.h"
#include "test_driver.h"

namespace gpcard_conformance {
namespace {

// Calls the library while no card interface is registered, so that results come from argument
// checks, from the failed request, or from functions that need no card. Since a failed request
// shows as -9, a different error code tells which calls were refused earlier or translate the
// failure. SetUp asserts that the driver is absent, and a fatal failure there keeps the case's
// body from running.
class NoCard : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_FALSE(TestDriver::Present()) << "run the NoCard cases before installing the driver";
    }
};

TEST_F(NoCard, EveryRequestGivesMinus9) {
    // Static, so that the lambdas can use it without a capture; only lambdas without captures
    // convert to the plain function pointer in the table.
    static unsigned char buffer[64];
    const struct {
        const char* what;
        int (*call)();
    } cases[] = {
        {"gp_cli", [] { return Gp().gp_cli(); }},
        {"gp_ren", [] { return Gp().gp_ren(); }},
        {"gp_llo", [] { return Gp().gp_llo(); }},
        {"gp_myadr", [] { return Gp().gp_myadr(); }},
        {"gp_count", [] { return Gp().gp_count(); }},
        {"gp_wrt", [] { return Gp().gp_wrt("3", "ABC"); }},
        {"gp_wtb", [] { return Gp().gp_wtb("ABC"); }},
        {"wgp_wtb", [] { return Gp().wgp_wtb("ABC", 3); }},
        {"gp_tfrout", [] { return Gp().gp_tfrout("3", 4, buffer); }},
        {"gp_tfrout_unt", [] { return Gp().gp_tfrout_unt("3", 4, buffer); }},
        {"gp_red", [] { return Gp().gp_red("3", reinterpret_cast<char*>(buffer), 10); }},
        {"gp_red with no address", [] { return Gp().gp_red("", reinterpret_cast<char*>(buffer), 10); }},
        {"gp_red1", [] { return Gp().gp_red1(reinterpret_cast<char*>(buffer), 10); }},
        {"wgp_red2", [] { return Gp().wgp_red2(nullptr, 0, reinterpret_cast<char*>(buffer), 10); }},
        {"gp_redrst", [] { return Gp().gp_redrst(); }},
        {"gp_tfrin", [] { return Gp().gp_tfrin("3", 10, buffer); }},
        {"gp_tfrinit", [] { return Gp().gp_tfrinit("3"); }},
        {"gp_tfrins", [] { return Gp().gp_tfrins(10, buffer); }},
        {"gp_tfrend", [] { return Gp().gp_tfrend(); }},
        {"wgp_tfrend", [] { return Gp().wgp_tfrend(); }},
        {"gp_clr", [] { return Gp().gp_clr(""); }},
        {"gp_lcl", [] { return Gp().gp_lcl("3"); }},
        {"gp_trg", [] { return Gp().gp_trg("3"); }},
        {"gp_trg to all", [] { return Gp().gp_trg(""); }},
        {"gp_rds", [] { return Gp().gp_rds("3", buffer); }},
        {"gp_rds1", [] { return Gp().gp_rds1("3", buffer); }},
        {"gp_wsrq", [] { return Gp().gp_wsrq(1); }},
        {"gp_wsrqb", [] { return Gp().gp_wsrqb(1); }},
        {"gp_tmout", [] { return Gp().gp_tmout(1); }},
        {"wgp_wait", [] { return Gp().wgp_wait(1); }},
        {"gp_wait", [] { return Gp().gp_wait(1); }},
        {"gp_delay", [] { return Gp().gp_delay(7); }},
        {"gp_delm", [] { return Gp().gp_delm(1, 2); }},
    };
    // The text names the failing call, as the loop has one shared expectation.
    for (const auto& c : cases) EXPECT_EQ(c.call(), -9) << c.what;
}

TEST_F(NoCard, FunctionsReportTheFailedRequestTheirOwnWay) {
    // Distinct start values show which outputs a failed call writes: GetMyCardResource leaves both
    // of its outputs alone, while gp_cardinfo sets the first to 0 and keeps the other two.
    unsigned short first = 0x1111, base = 0x2222, second = 0x3333;
    EXPECT_EQ(Gp().GetMyCardResource(1, 2, 3, &base, &second), -9);
    EXPECT_EQ(base, 0x2222);
    EXPECT_EQ(second, 0x3333);
    EXPECT_EQ(Gp().gp_cardinfo(&first, &base, &second), -9);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(base, 0x2222);
    EXPECT_EQ(second, 0x3333);

    // Here the failed request is reported as -1, not -9.
    EXPECT_EQ(Gp().gp_init(5, 0, 0), -1);
    // The failed probe kept the own address at 0: "0" is refused before any
    // request, "5" is not.
    EXPECT_EQ(Gp().gp_clr("0"), -1);
    EXPECT_EQ(Gp().gp_clr("5"), -9);

    // Unlike gp_clr, which takes an empty list as far as the request and gives -9, gp_lcl answers
    // -1 for one.
    EXPECT_EQ(Gp().gp_lcl(""), -1);
    // Succeeds without a card.
    EXPECT_EQ(Gp().gp_setdelay(25), 0);

    // The port functions give -9 as an unsigned 16-bit value: 65536 - 9 = 65527 = 0xFFF7.
    EXPECT_EQ(Gp().InPort(0x2E6), 0xFFF7);
    EXPECT_EQ(Gp().wInPort(0x2E6), 0xFFF7);
    EXPECT_EQ(Gp().OutPort(0x2E6, 0x41), 0xFFF7);
    EXPECT_EQ(Gp().wOutPort(0x2E6, 0x2A5), 0xFFF7);
}

TEST_F(NoCard, ArgumentChecksComeBeforeAnyRequest) {
    unsigned char status[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    char buffer[8] = {};
    // Any result other than -9 in this case shows that the arguments were refused before a request
    // could fail. The wgp_ output functions answer 2 for a length of 0 or -1, and wgp_red answers
    // -2.
    EXPECT_EQ(Gp().wgp_wrt("3", 0, "A", 1), 2);
    EXPECT_EQ(Gp().wgp_tfrout("3", -1, "A", 1), 2);
    EXPECT_EQ(Gp().wgp_tfrout_unt("3", 0, "A", 1), 2);
    EXPECT_EQ(Gp().wgp_red("3", 0, buffer, sizeof buffer), -2);
    EXPECT_EQ(Gp().gp_red("3a", buffer, sizeof buffer), -1);
    EXPECT_EQ(Gp().gp_wrt("0", "A"), -1);
    // One refused address, the card's own 0, rejects the whole list even though 1 comes first.
    EXPECT_EQ(Gp().gp_rds("1,0", status), -1);
    // An empty list passes the check, so the request is tried and fails; the status buffer must
    // keep its 0xAA.
    EXPECT_EQ(Gp().gp_rds("", status), -9);
    EXPECT_EQ(status[0], 0xAA);
}

TEST_F(NoCard, ServiceRequestModes) {
    gpcard_conformance::SrqWindow window;
    ASSERT_NE(window.handle(), nullptr);
    // Mode 0 succeeds even though nothing was armed; 2 and -1 are refused as modes.
    EXPECT_EQ(Gp().gp_srq(window.handle(), 0), 0);
    EXPECT_EQ(Gp().gp_srq(window.handle(), 2), -1);
    EXPECT_EQ(Gp().gp_srq(window.handle(), -1), -1);
    // None of the three calls above may have left a message for the window.
    EXPECT_FALSE(window.Wait(0).has_value());

    // Arming starts the notify thread, whose wait fails at once (notice 8);
    // switching notification on fails too, so gp_srq gives -4.
    EXPECT_EQ(Gp().gp_srq(window.handle(), 1), -4);
    // The notice comes from another thread, so it may arrive after gp_srq has returned; the wait
    // is bounded at 5 seconds.
    const auto message = window.Wait(5000);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->wParam, 8u);
    EXPECT_EQ(message->lParam, 0);
    // Keeps the notify thread from running on into a later case.
    EXPECT_TRUE(gpcard_conformance::WaitNotifyThreadGone());
}

TEST_F(NoCard, ValueHelpersCopyTheBytes) {
    // 1.0 in little-endian order: the last two bytes form 0x3FF0, sign 0 and exponent 1023, which
    // is the bias, so the value is 2 to the power 0. The float is 0x3F800000, with exponent 127.
    const unsigned char one_double[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F};
    const unsigned char one_float[4] = {0x00, 0x00, 0x80, 0x3F};
    double d = 0;
    float f = 0;
    Gp().gp_strtodbl(one_double, &d);
    Gp().gp_strtoflt(one_float, &f);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(f, 1.0f);

    // Text is not parsed: "1.5" arrives as its bit pattern.
    const char text[8] = "1.5";
    // Reads the first four bytes, 31 2E 35 00. They are compared with memcmp because the bits
    // matter here, not the number they form.
    Gp().gp_strtoflt(text, &f);
    EXPECT_EQ(std::memcmp(&f, text, sizeof f), 0);
}

}  // namespace
}  // namespace gpcard_conformance
