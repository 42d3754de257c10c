// gpcard-sim --trace decodes what the library sent: a short known session
// gives one line per request, each with the request's name, the address list
// held, the payload as text (with escapes) or hex, and the outcome.
#include <regex>

#include "default_bench.h"

namespace gpcard::integration {
namespace {

using namespace std::chrono_literals;

// "  0.421129 c1#3 WRITE [22] "*IDN?" -> OK (to 22, 5 bytes with EOI; 22: "*IDN?" common command *IDN?) 0.0 ms"
const std::regex kTraceLine(R"( *(\d+\.\d{6}) c(\d+)#\d+ (.*) \d+\.\d ms)");

struct TraceLine {
    double seconds = 0;
    std::string connection, body;
};

std::optional<TraceLine> Parse(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, kTraceLine)) return std::nullopt;
    return TraceLine{std::stod(m[1]), m[2], m[3]};
}

TEST_F(DefaultBenchTest, TraceDecodesEachRequestOfASession) {
    const size_t from = daemon().Lines().size();
    // The timeout value marks where this session starts in the trace.
    ASSERT_EQ(gp.gp_tmout(7), 0);
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*IDN?"), 0);
    char buffer[100];
    ASSERT_EQ(gp.gp_red(kMultimeter, buffer, sizeof buffer), 0);
    unsigned char status[2];
    ASSERT_EQ(gp.gp_rds("22,5", status), 0);
    ASSERT_EQ(gp.gp_tfrout(kSupply, 4, "\x01\x02\xfe\xff"), 0);
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "say \"hi\"\t"), 0);
    ASSERT_EQ(gp.gp_red("9", buffer, sizeof buffer), GPCARD_NOT_READY);
    // The message exchange's query errors: an unread answer discarded, a read with nothing to send.
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*IDN?"), 0);
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*CLS"), 0);
    ASSERT_EQ(gp.gp_tmout(1), 0);
    ASSERT_EQ(gp.gp_red(kMultimeter, buffer, sizeof buffer), GPCARD_IO_DEVICE);

    const std::vector<std::string> expected = {
        R"(SET_TIMEOUT 7000 ms -> OK (7000 ms))",
        R"(SET_ADDRESS_LIST hex 96 28 00 -> OK ([22]))",
        R"(WRITE [22] "*IDN?" -> OK (to 22, 5 bytes with EOI; 22: "*IDN?" common command *IDN?))",
        R"(SET_ADDRESS_LIST hex 96 28 00 -> OK ([22]))",
        R"(READ [22] size 100 -> OK "GPCARD,DMM-1000,SIM00022,1.0\n" (from 22, 29 bytes, EOI))",
        R"(SET_ADDRESS_LIST hex 16 05 28 00 -> OK ([22p,5p]))",
        R"(SERIAL_POLL [22p,5p] -> OK (22: 0x0, 5: 0x0))",
        R"(SET_ADDRESS_LIST hex 85 28 00 -> OK ([5]))",
        R"(TRANSFER_OUT [5] hex 01 02 FE FF -> OK (to 5, 4 bytes with EOI; 5: hex 01 02 FE FF matches nothing: command error))",
        R"(SET_ADDRESS_LIST hex 96 28 00 -> OK ([22]))",
        R"(WRITE [22] "say \"hi\"\t" -> OK (to 22, 9 bytes with EOI; 22: "say \"hi\"\t" matches nothing: command error))",
        R"(SET_ADDRESS_LIST hex 89 28 00 -> OK ([9]))",
        R"(READ [9] size 100 -> ERROR_NOT_READY (no device at 9))",
        R"(SET_ADDRESS_LIST hex 96 28 00 -> OK ([22]))",
        R"(WRITE [22] "*IDN?" -> OK (to 22, 5 bytes with EOI; 22: "*IDN?" common command *IDN?))",
        R"(SET_ADDRESS_LIST hex 96 28 00 -> OK ([22]))",
        R"(WRITE [22] "*CLS" -> OK (to 22, 4 bytes with EOI; 22: unread response discarded: query INTERRUPTED (-410), "*CLS" common command *CLS))",
        R"(SET_TIMEOUT 1000 ms -> OK (1000 ms))",
        R"(SET_ADDRESS_LIST hex 96 28 00 -> OK ([22]))",
        R"(READ [22] size 100 -> ERROR_IO_DEVICE (from 22, nothing to send: query UNTERMINATED (-420), timeout after 0 bytes))",
    };
    auto body_is = [](const std::string& want) {
        return [want](const std::string& line) {
            auto parsed = Parse(line);
            return parsed && parsed->body == want;
        };
    };
    auto start = daemon().WaitForLine(from, body_is(expected.front()), 5s);
    ASSERT_TRUE(start) << daemon().Diagnostics();
    // Lines are printed as requests end; the last one may still be on its way.
    ASSERT_TRUE(daemon().WaitForLine(*start, body_is(expected.back()), 5s)) << daemon().Diagnostics();

    const auto lines = daemon().Lines();
    ASSERT_GE(lines.size(), *start + expected.size());
    std::optional<TraceLine> previous;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto line = Parse(lines[*start + i]);
        ASSERT_TRUE(line) << "not a trace line: " << lines[*start + i];
        EXPECT_EQ(line->body, expected[i]);
        if (previous) {
            EXPECT_EQ(line->connection, previous->connection) << "the library's one connection";
            EXPECT_GE(line->seconds, previous->seconds);
        }
        previous = line;
    }
}

}  // namespace
}  // namespace gpcard::integration
