// Properties of the default bench through the library: a setter in range
// changes what the getter answers; one outside min/max or the valid values
// (or one that does not parse) leaves the value, queues its error text and
// sets its event bit.
#include "default_bench.h"

namespace gpcard::integration {
namespace {

// Drives one instrument property at a time and checks three traces of a setter: the value read
// back, the error queue and the event register. A refused setter still returns 0 from gp_wrt,
// since the bus transfer itself succeeded, so the refusal shows only in later queries. Table rows
// for refused setters expect the default value, which means they depend on an instrument that
// starts from its defaults. Two further tests cover the order of several queued errors and the
// effect of *RST.
constexpr const char* kNoError = "+0,\"No error\"\n";
constexpr const char* kRangeError = "-222,\"Data out of range\"\n";
constexpr const char* kCommandError = "-100,\"Command error\"\n";

// Taking a std::string makes the comparison with kSupply one of text, not of pointers. The
// supply's commands are written without the leading colon that the other two instruments use.
std::string ErrorQuery(const std::string& address) { return address == kSupply ? "SYST:ERR?" : ":SYST:ERR?"; }

// One row of the table. For an accepted setter, error is the "+0" text and events is "0\n", so
// accepted and refused setters run through the same checks.
struct PropertyCase {
    const char* name;
    const char* address;
    const char* setter;
    const char* getter;
    const char* value_after;  // the getter's response after the setter
    const char* error;        // the first error queued
    const char* events;       // *ESR? after it: EXE 16, CME 32
};

class PropertyTest : public DefaultBenchTest, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(PropertyTest, SetterThenGetterAndTheErrorItQueued) {
    const PropertyCase& c = GetParam();
    ASSERT_EQ(gp.gp_wrt(c.address, c.setter), 0);
    EXPECT_EQ(Query(c.address, c.getter), c.value_after);
    EXPECT_EQ(Query(c.address, ErrorQuery(c.address)), c.error);
    // Reading an error removes it from the queue, so a second query shows whether the setter left
    // more than one. The event register is not changed by these queries and still holds its bit
    // for the check that follows.
    EXPECT_EQ(Query(c.address, ErrorQuery(c.address)), kNoError) << "one error per setter";
    EXPECT_EQ(Query(c.address, "*ESR?"), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    DefaultBench, PropertyTest,
    ::testing::Values(
        PropertyCase{"SupplyVoltageInRange", kSupply, "VOLT 5.0", "VOLT?", "+5.0000E+00\n", kNoError, "0\n"},
        PropertyCase{"SupplyVoltageAtItsMaximum", kSupply, "VOLT 30", "VOLT?", "+3.0000E+01\n", kNoError, "0\n"},
        PropertyCase{"SupplyVoltageAboveItsMaximum", kSupply, "VOLT 40", "VOLT?", "+0.0000E+00\n", kRangeError, "16\n"},
        PropertyCase{"SupplyVoltageBelowItsMinimum", kSupply, "VOLT -0.5", "VOLT?", "+0.0000E+00\n", kRangeError,
                     "16\n"},
        PropertyCase{"SupplyCurrentInRange", kSupply, "CURR 0.25", "CURR?", "+2.5000E-01\n", kNoError, "0\n"},
        PropertyCase{"SupplyOutputOn", kSupply, "OUTP 1", "OUTP?", "1\n", kNoError, "0\n"},
        PropertyCase{"SupplyOutputNotAValidValue", kSupply, "OUTP 2", "OUTP?", "0\n", kRangeError, "16\n"},
        PropertyCase{"SupplyOutputNotAnInteger", kSupply, "OUTP ON", "OUTP?", "0\n", kCommandError, "32\n"},
        PropertyCase{"MeterFunctionValid", kMultimeter, ":FUNC RES", ":FUNC?", "\"RES\"\n", kNoError, "0\n"},
        PropertyCase{"MeterFunctionNotValid", kMultimeter, ":FUNC OHMS", ":FUNC?", "\"VOLT:DC\"\n", kRangeError,
                     "16\n"},
        PropertyCase{"MeterRangeAtItsMinimum", kMultimeter, ":VOLT:RANG 0.1", ":VOLT:RANG?", "+1.00000000E-01\n",
                     kNoError, "0\n"},
        PropertyCase{"MeterRangeBelowItsMinimum", kMultimeter, ":VOLT:RANG 0.01", ":VOLT:RANG?", "+1.00000000E+01\n",
                     kRangeError, "16\n"},
        PropertyCase{"DigitizerPointsAboveItsMaximum", kDigitizer, ":WAV:POIN 100001", ":WAV:POIN?", "1000\n",
                     kRangeError, "16\n"}),
    CaseName());

TEST_F(DefaultBenchTest, ErrorQueueGivesItsErrorsOldestFirstAndShowsInTheStatusByte) {
    ASSERT_EQ(gp.gp_wrt(kSupply, "VOLT 99"), 0);
    ASSERT_EQ(gp.gp_wrt(kSupply, "NO SUCH COMMAND"), 0);
    // A read with nothing to read is a query error (the read itself times out).
    ASSERT_EQ(gp.gp_tmout(1), 0);
    // The timeout counts in seconds, so this read gives up after about 1 s. The usual 3 s is put
    // back afterwards for the queries below.
    EXPECT_EQ(Read(kSupply).status, GPCARD_IO_DEVICE);
    ASSERT_EQ(gp.gp_tmout(3), 0);

    EXPECT_EQ(Poll(kSupply, 1), std::vector<unsigned char>{0x04}) << "EAV while errors wait";
    EXPECT_EQ(Query(kSupply, "SYST:ERR?"), kRangeError);
    EXPECT_EQ(Query(kSupply, "SYST:ERR?"), kCommandError);
    // Two errors are out and one is left, so the bit stays set; it falls once the last error has
    // been read.
    EXPECT_EQ(Poll(kSupply, 1), std::vector<unsigned char>{0x04});
    EXPECT_EQ(Query(kSupply, "SYST:ERR?"), "-420,\"Query UNTERMINATED\"\n");
    EXPECT_EQ(Poll(kSupply, 1), std::vector<unsigned char>{0x00});
    EXPECT_EQ(Query(kSupply, "SYST:ERR?"), kNoError);
    // Events add up over the three errors, 16 + 32 + 4 = 52, and emptying the error queue does not
    // clear them.
    EXPECT_EQ(Query(kSupply, "*ESR?"), "52\n") << "EXE 16, CME 32 and QYE 4";
}

TEST_F(DefaultBenchTest, ResetBringsThePropertiesBackToTheirDefaults) {
    ASSERT_EQ(gp.gp_wrt(kSupply, "VOLT 12.5"), 0);
    ASSERT_EQ(gp.gp_wrt(kSupply, "CURR 1.5"), 0);
    // Seeing 12.5 V here proves that the setter took effect, so the 0 V below comes from the
    // reset.
    ASSERT_EQ(Query(kSupply, "VOLT?"), "+1.2500E+01\n");
    ASSERT_EQ(gp.gp_wrt(kSupply, "*RST"), 0);
    EXPECT_EQ(Query(kSupply, "VOLT?"), "+0.0000E+00\n");
    EXPECT_EQ(Query(kSupply, "CURR?"), "+1.0000E-01\n");
}

}  // namespace
}  // namespace gpcard::integration
