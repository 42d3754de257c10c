// sim/tests/fixtures/user-sample.yaml, a definition file as users of Python
// instrument simulators write it, loaded unchanged: its five GPIB resources
// answer through the library as that file describes them, and its devices
// have the GPIB status model besides.
#include <regex>

#include "bench_test.h"

namespace gpcard::integration {
namespace {

// Resources GPIB::8 (device 1), ::9 (device 2), ::10 (device 3), ::4
// (device 4) and ::5 (device 5).
class UserSampleTest : public BenchTest {
   protected:
    UserSampleTest() : BenchTest({"8", "9", "10", "4", "5"}) {}
};

// One message and what the device answers: exactly, as a pattern after
// "re:", or nothing (null).
struct Step {
    const char* message;
    const char* answer;
};

struct Dialogue {
    const char* name;
    const char* address;
    std::vector<Step> steps;
};

class UserDialogueTest : public UserSampleTest, public ::testing::WithParamInterface<Dialogue> {};

TEST_P(UserDialogueTest, Answers) {
    const Dialogue& d = GetParam();
    for (const Step& step : d.steps) {
        SCOPED_TRACE(step.message);
        ASSERT_EQ(gp.gp_wrt(d.address, step.message), 0);
        const std::vector<unsigned char> status = Poll(d.address, 1);
        ASSERT_EQ(status.size(), 1u);
        if (step.answer == nullptr) {
            EXPECT_EQ(status[0] & 0x10, 0) << "an answer where none was due";
            continue;
        }
        ASSERT_NE(status[0] & 0x10, 0) << "no answer";
        const std::string answer = Read(d.address).bytes;
        const std::string want = step.answer;
        if (want.rfind("re:", 0) == 0)
            EXPECT_TRUE(std::regex_match(answer, std::regex(want.substr(3)))) << answer;
        else
            EXPECT_EQ(answer, want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    UserSample, UserDialogueTest,
    ::testing::Values(
        Dialogue{"Device1Dialogues", "8", {{"?IDN", "LSG Serial #1234\n"}, {"!CAL", "OK\n"}, {"*RST", nullptr}}},
        // Ends as it began: device 1's *RST is a dialogue of its own and resets nothing.
        Dialogue{"Device1FrequencyInAndOutOfRange",
                 "8",
                 {{"?FREQ", "100.00\n"},
                  {"!FREQ 10.3", "OK\n"},
                  {"?FREQ", "10.30\n"},
                  {"!FREQ 0.5", "FREQ_ERROR\n"},
                  {"?FREQ", "10.30\n"},
                  {"!FREQ 100", "OK\n"}}},
        Dialogue{"Device1ErrorResponse", "8", {{"!AMP 11", "ERROR\n"}, {"?AMP", "1.00\n"}, {"HELLO", "ERROR\n"}}},
        Dialogue{"Device2PropertiesAndStatusRegister",
                 "9",
                 {{"*IDN?", "SCPI,MOCK,VERSION_1.0\n"},
                  {"INST?", "P6V\n"},
                  {"INST P25V", nullptr},
                  {"INST?", "P25V\n"},
                  {":VOLT:IMM:AMPL 7", nullptr},
                  {":VOLT:IMM:AMPL?", "+1.00000000E+00\n"},
                  {"*ESR?", "32\n"},
                  {"*ESR?", "0\n"}}},
        Dialogue{"Device3CommandErrorResponse",
                 "10",
                 {{"HELLO", "INVALID_COMMAND\n"}, {"INST?", "P6V\n"}, {"*ESR?", "32\n"}}},
        Dialogue{"Device4ErrorQueue",
                 "4",
                 {{":SYST:ERR?", "0, No Error\n"},
                  {"HELLO", nullptr},
                  {":SYST:ERR?", "1, Command error\n"},
                  {":SYST:ERR?", "0, No Error\n"}}},
        Dialogue{"Device5RandomValues",
                 "5",
                 {{":READ?", R"(re:(\d|10)\.\d\d\n)"},
                  {":SCAN?", R"(re:(\d|10)\.\d\d(, (\d|10)\.\d\d){4}\n)"},
                  {":VOLT:IMM:AMPL?", R"(re:-?\d\.\d\d\n)"}}},
        Dialogue{"Device5MalformedRandomIsACommandError",
                 "5",
                 {{":BAD:SCAN:OUTSIDE?", nullptr},
                  {":BAD:SCAN:INSIDE?", nullptr},
                  {":SYST:ERR?", "1, Command error\n"},
                  {":SYST:ERR?", "1, Command error\n"},
                  {":SYST:ERR?", "0, No Error\n"}}}),
    CaseName());

TEST_F(UserSampleTest, RandomValuesStayInTheirRange) {
    for (int i = 0; i < 20; ++i) {
        const std::string reading = Query("5", ":READ?");
        const double value = std::stod(reading);
        EXPECT_GE(value, 0.0) << reading;
        EXPECT_LE(value, 10.5) << reading;  // 10.5 itself only by rounding
    }
}

TEST_F(UserSampleTest, StatusRegisterOfTheFileIsTheStandardEventRegister) {
    // Device 2's "*ESR?" register carries the file's error bits to ESB and
    // on to a service request, which the file alone knows nothing of.
    ASSERT_EQ(gp.gp_wrt("9", "*ESE 32;*SRE 32"), 0);
    ASSERT_EQ(gp.gp_wrt("9", "HELLO"), 0);
    EXPECT_EQ(Poll("9", 1), std::vector<unsigned char>{0x60}) << "RQS and ESB";
    EXPECT_EQ(Query("9", "*ESR?"), "32\n");
    EXPECT_EQ(Poll("9", 1), std::vector<unsigned char>{0x00});
}

TEST_F(UserSampleTest, ResourcesOfOtherInterfacesAreNotOnTheBus) {
    // ASRL, USB and TCPIP resources of the file give no instruments; the
    // address list must name only instruments, so any other address fails.
    unsigned char status[5];
    ASSERT_EQ(gp.gp_rds("8,9,10,4,5", status), 0);
    for (const char* other : {"1", "2", "3", "6", "7", "11"})
        EXPECT_EQ(gp.gp_wrt(other, "*IDN?"), GPCARD_NOT_READY) << other;
}

}  // namespace
}  // namespace gpcard::integration
