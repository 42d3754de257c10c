// The bench loader: user files load unchanged, and every malformed file is
// refused with its file, line and problem.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bench_loader.h"

namespace gpsim {
namespace {

std::string WriteTemp(const std::string& text) {
    char name[] = "/tmp/gpsim-bench-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    std::ofstream(name) << text;
    return name;
}

TEST(BenchLoader, UserSampleLoadsUnchanged) {
    const Bench b = LoadBench(SIM_FIXTURES "/user-sample.yaml");
    EXPECT_EQ(b.version, "1.0");
    std::map<int, std::string> seen;
    for (const auto& i : b.instruments) seen[i.address] = i.device->name;
    const std::map<int, std::string> expected = {
        {8, "device 1"}, {9, "device 2"}, {10, "device 3"}, {4, "device 4"}, {5, "device 5"}};
    EXPECT_EQ(seen, expected);
    const auto& d1 = *std::find_if(b.instruments.begin(), b.instruments.end(), [](auto& i) { return i.address == 8; })->device;
    EXPECT_EQ(d1.query_terminator, "\n");
    EXPECT_EQ(d1.error.command_error_response, "ERROR");
    EXPECT_EQ(d1.properties.size(), 5u);
    // The bundled device and the sample's instruments are independent objects
    // for each resource; the definitions are shared.
    EXPECT_TRUE(b.notes.empty());
}

TEST(BenchLoader, DefaultBenchHasItsThreeInstruments) {
    const Bench b = LoadBench(SIM_BENCHES "/default.yaml");
    ASSERT_EQ(b.instruments.size(), 3u);
    EXPECT_EQ(b.instruments[0].address, 22);
    EXPECT_EQ(b.instruments[1].address, 5);
    EXPECT_EQ(b.instruments[2].address, 7);
    EXPECT_TRUE(b.instruments[2].device->dialogues[0].block);
}

TEST(BenchLoader, SkipsWhatIsNotOnThisCard) {
    const std::string path = WriteTemp(R"(spec: "1.1"
devices:
  d:
    eom: {GPIB INSTR: {q: "\n", r: "\n"}}
resources:
  GPIB1::3::INSTR: {device: d}
  GPIB0::4::2::INSTR: {device: d}
  ASRL1::INSTR: {device: nothing}
  gpib::5::instr: {device: d}
)");
    const Bench b = LoadBench(path);
    ASSERT_EQ(b.instruments.size(), 1u);
    EXPECT_EQ(b.instruments[0].address, 5);
    EXPECT_EQ(b.notes.size(), 2u);
    std::remove(path.c_str());
}

TEST(BenchLoader, DeviceFromAnotherFile) {
    const std::string lib = WriteTemp("spec: \"1.0\"\ndevices:\n  other:\n    eom: {GPIB INSTR: {q: \"\\n\", r: \"\\n\"}}\n");
    const std::string path = WriteTemp("spec: \"1.0\"\nresources:\n  GPIB::2::INSTR: {device: other, filename: " + lib + "}\n");
    const Bench b = LoadBench(path);
    ASSERT_EQ(b.instruments.size(), 1u);
    EXPECT_EQ(b.instruments[0].device->name, "other");
    std::remove(lib.c_str());
    std::remove(path.c_str());
}

TEST(BenchLoader, MalformedFilesNameFileLineAndProblem) {
    const std::string dev = "devices:\n  d:\n    eom: {GPIB INSTR: {q: \"\\n\", r: \"\\n\"}}\n";
    struct Case {
        std::string text;
        int line;
        const char* problem;
    } cases[] = {
        {"spec: \"1.0\"\ndevices: [a, b\n", 3, "YAML syntax"},
        {"devices: {}\n", 1, "spec version"},
        {"spec: \"2.0\"\n", 1, "unsupported spec version 2.0"},
        {"spec: \"1.0\"\n" + dev + "    properties:\n      p:\n        getter: {q: \"P?\", r: \"{}\"}\n", 7, "needs a default"},
        {"spec: \"1.0\"\n" + dev + "    properties:\n      p:\n        default: 1\n        setter:\n          q: \"P\"\n", 9,
         "no value field"},
        {"spec: \"1.0\"\n" + dev + "    properties:\n      p:\n        default: 1\n        specs: {type: complex}\n", 8,
         "type must be float, int or str"},
        {"spec: \"1.0\"\n" + dev + "    properties:\n      p:\n        default: 1\n        specs: {min: 5, max: 1}\n", 8,
         "min is above max"},
        {"spec: \"1.0\"\n" + dev + "    properties:\n      p:\n        default: abc\n        specs: {type: float}\n", 7,
         "default is not of type float"},
        {"spec: \"1.0\"\n" + dev + "    gpib:\n      eoy: false\n", 6, "unknown gpib key 'eoy'"},
        {"spec: \"1.0\"\n" + dev + "    dialogues:\n      - r: \"x\"\n", 6, "needs its query q"},
        {"spec: \"1.0\"\n" + dev + "resources:\n  GPIB::3::INSTR: {device: d}\n  GPIB0::3::INSTR: {device: d}\n", 7,
         "already taken by GPIB::3::INSTR (line 6)"},
        {"spec: \"1.0\"\n" + dev + "resources:\n  GPIB::31::INSTR: {device: d}\n", 6, "outside 0 to 30"},
        {"spec: \"1.0\"\n" + dev + "resources:\n  GPIB::3::INSTR: {device: e}\n", 6, "no device 'e'"},
        {"spec: \"1.0\"\ndevices:\n  d:\n    eom: {ASRL INSTR: {q: \"\\n\", r: \"\\n\"}}\nresources:\n  GPIB::3::INSTR: {device: d}\n", 6,
         "no eom entry for GPIB INSTR"},
        {"spec: \"1.0\"\nresources:\n  GPIB::3::INSTR: {device: d, filename: /nonexistent/x.yaml}\n", 3, "does not exist"},
    };
    for (const auto& c : cases) {
        const std::string path = WriteTemp(c.text);
        try {
            LoadBench(path);
            ADD_FAILURE() << "loaded:\n" << c.text;
        } catch (const BenchError& e) {
            const std::string msg = e.what();
            EXPECT_EQ(msg.rfind(path + ":" + std::to_string(c.line) + ": ", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.problem), std::string::npos) << msg;
        }
        std::remove(path.c_str());
    }
}

TEST(BenchLoader, MissingFileIsAnError) {
    EXPECT_THROW(LoadBench("/nonexistent/bench.yaml"), BenchError);
}

}  // namespace
}  // namespace gpsim
