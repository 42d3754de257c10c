// The bench loader: user files load unchanged and without warnings, typos
// are warned with the nearest known key, and every broken file is refused
// with all of its problems, each with its file and line; no file makes the
// loader crash, hang or grow without bound.
#include "bench_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "bench_schema.h"

namespace gpsim {
namespace {

namespace fs = std::filesystem;

// Each test works in a fresh directory of its own that is removed with its contents, so tests can
// reuse file names such as bench.yaml without seeing each other's files.
class BenchFiles : public ::testing::Test {
   protected:
    void SetUp() override {
        char name[] = "/tmp/gpsim-bench-XXXXXX";
        // mkdtemp writes the final name over the X's in place, so name must be a writable array
        // and dir_ can be set only after the call.
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writing the same name again replaces the file, which is how the loops over cases reuse one
    // path. A test that needs two files at once must pass a second name.
    std::string Write(const std::string& text, const std::string& name = "bench.yaml") {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when its path is returned.
        std::ofstream(path) << text;
        return path;
    }
    // The whole report of a file that must not load ("" when it loads).
    std::string Refusal(const std::string& path) {
        // Only BenchError counts as a refusal. Another exception type is not caught here and fails
        // the test, so a loader that lets a parser's own exception escape is noticed.
        try {
            LoadBench(path);
        } catch (const BenchError& e) {
            // An EXPECT and not an ASSERT, because an ASSERT returns without a value and cannot be
            // used in a function that returns a string.
            EXPECT_FALSE(e.errors().empty());
            return e.what();
        }
        return "";
    }

    std::string dir_;
};

// The cases are built by joining these pieces, and the line numbers they expect depend on each
// piece's length. Adding a line to one of them shifts the expected line of nearly every case
// below.
const std::string kSpec = "spec: \"1.0\"\n";
// Lines 2 to 4; what a case adds starts at line 5.
const std::string kDevice = "devices:\n  d:\n    eom: {GPIB INSTR: {q: \"\\n\", r: \"\\n\"}}\n";
const std::string kResource = "resources:\n  GPIB::3::INSTR: {device: d}\n";

TEST_F(BenchFiles, UserSampleAndOwnBenchesLoadWithoutWarnings) {
    const Bench b = LoadBench(SIM_FIXTURES "/user-sample.yaml");
    EXPECT_EQ(b.version, "1.0");
    // Collected by address, so the comparison does not depend on the order in which the loader
    // lists the instruments.
    std::map<int, std::string> seen;
    for (const auto& i : b.instruments) seen[i.address] = i.device->name;
    const std::map<int, std::string> expected = {
        {8, "device 1"}, {9, "device 2"}, {10, "device 3"}, {4, "device 4"}, {5, "device 5"}};
    EXPECT_EQ(seen, expected);
    // The arrow binds before the star, so the star dereferences the device pointer and d1 refers
    // to the device definition that b's instrument points to.
    const auto& d1 =
        *std::find_if(b.instruments.begin(), b.instruments.end(), [](auto& i) { return i.address == 8; })->device;
    EXPECT_EQ(d1.query_terminator, "\n");
    EXPECT_EQ(d1.error.command_error_response, "ERROR");
    EXPECT_EQ(d1.properties.size(), 5u);
    EXPECT_TRUE(b.notes.empty());
    // Every bench of the tree, also under --strict.
    size_t benches = 0;
    // The directories are listed at run time, so a bench added to one of them is tested without a
    // change here, and one that loads with a warning fails this test.
    for (const char* dir : {SIM_FIXTURES, SIM_BENCHES, TEST_BENCHES}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() != ".yaml") continue;
            const std::string file = entry.path().string();
            const Bench bench = LoadBench(file);
            // The streamed text is evaluated only when the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(bench.warnings.empty()) << file << ": " << bench.warnings.front();
            // The second load has strict set, where a warning becomes an error; it checks that
            // path separately from the empty warning list above.
            EXPECT_NO_THROW(LoadBench(file, BenchLoadOptions{"", true})) << file;
            ++benches;
        }
    }
    // Without this floor, a wrong or empty directory would let the loop pass having checked
    // nothing.
    EXPECT_GE(benches, 6u) << "the benches were found";
}

TEST_F(BenchFiles, DefaultBenchHasItsThreeInstruments) {
    const Bench b = LoadBench(SIM_BENCHES "/default.yaml");
    // An ASSERT, since the lines below index the list and must not run on a shorter one. They also
    // fix the order of the instruments, not just their addresses.
    ASSERT_EQ(b.instruments.size(), 3u);
    EXPECT_EQ(b.instruments[0].address, 22);
    EXPECT_EQ(b.instruments[1].address, 5);
    EXPECT_EQ(b.instruments[2].address, 7);
    EXPECT_TRUE(b.instruments[2].device->dialogues[0].block);
}

TEST_F(BenchFiles, SkipsWhatIsNotOnThisCard) {
    // Of the six resources two load: the type and interface may be in lower case, and a board
    // written 000 is board 0. The ASRL1 entry names a device that is not defined, so a resource
    // that is skipped must not have its device looked up. The board number of 23 digits fits no
    // integer type and has to be skipped like board 1, not wrapped round or thrown on.
    const Bench b = LoadBench(Write(R"(spec: "1.1"
devices:
  d:
    eom: {GPIB INSTR: {q: "\n", r: "\n"}}
resources:
  GPIB1::3::INSTR: {device: d}
  GPIB0::4::2::INSTR: {device: d}
  GPIB99999999999999999999999::6::INSTR: {device: d}
  ASRL1::INSTR: {device: nothing}
  gpib::5::instr: {device: d}
  GPIB000::7::INSTR: {device: d}
)"));
    ASSERT_EQ(b.instruments.size(), 2u);
    EXPECT_EQ(b.instruments[0].address, 5);
    EXPECT_EQ(b.instruments[1].address, 7);
    // Four resources are left out but three notes are expected, so one of the four is passed over
    // without a note.
    ASSERT_EQ(b.notes.size(), 3u);
    EXPECT_NE(b.notes[2].find("skipped: the card is board 0"), std::string::npos) << b.notes[2];
    EXPECT_TRUE(b.warnings.empty());
}

TEST_F(BenchFiles, DeviceFromAnotherFile) {
    // The library has no resources section. That would refuse a bench, but a file read just for
    // its devices has to be accepted without one.
    const std::string lib =
        Write(kSpec + "devices:\n  other:\n    eom: {GPIB INSTR: {q: \"\\n\", r: \"\\n\"}}\n", "lib.yaml");
    // A relative filename is looked up beside the bench that names it; the test does not change
    // its working directory, so a lookup from there would not find lib.yaml.
    const Bench b = LoadBench(Write(kSpec + "resources:\n  GPIB::2::INSTR: {device: other, filename: lib.yaml}\n"));
    ASSERT_EQ(b.instruments.size(), 1u);
    EXPECT_EQ(b.instruments[0].device->name, "other");
    // The same device by absolute path, which must not be joined to the bench's directory. This
    // Write replaces the bench file loaded above, while lib.yaml stays in place.
    EXPECT_EQ(LoadBench(Write(kSpec + "resources:\n  GPIB::2::INSTR: {device: other, filename: " + lib + "}\n"))
                  .instruments.size(),
              1u);
}

// Merge keys are YAML's: the map's own keys win, then the merged maps in order.
TEST_F(BenchFiles, MergeKeysShareDefinitions) {
    // Device b overrides one key of a. Device c merges two maps and replaces the properties of a,
    // and its property q merges a single property from inside a, so merging is tried at the device
    // level and further down.
    const Bench b = LoadBench(Write(R"(spec: "1.1"
devices:
  a: &a
    eom: {GPIB INSTR: {q: "\n", r: "\n"}}
    dialogues: [{q: "ID?", r: "A"}]
    properties:
      p: &p {default: 1, getter: {q: "P?", r: "{:d}"}}
  extra: &extra
    eom: {GPIB INSTR: {q: "\r", r: "\r"}}
    gpib: {idn: "EXTRA"}
  b:
    <<: *a
    dialogues: [{q: "ID?", r: "B"}]
  c:
    <<: [*a, *extra]
    properties:
      o: {default: 0}
      q: {<<: *p, default: 2}
resources:
  GPIB::1::INSTR: {device: a}
  GPIB::2::INSTR: {device: b}
  GPIB::3::INSTR: {device: c}
)"));
    ASSERT_EQ(b.instruments.size(), 3u);
    EXPECT_TRUE(b.warnings.empty()) << b.warnings.front();
    const DeviceDefinition& db = *b.instruments[1].device;
    EXPECT_EQ(db.query_terminator, "\n");
    // One dialogue, not two: the map's own dialogues replace the merged list as a whole and are
    // not added to it.
    ASSERT_EQ(db.dialogues.size(), 1u);
    RandomSource r(1);
    EXPECT_EQ(db.dialogues[0].response->Expand(nullptr, r), "B");
    const DeviceDefinition& dc = *b.instruments[2].device;
    EXPECT_EQ(dc.query_terminator, "\n");  // *a comes first
    EXPECT_EQ(dc.gpib.idn, "EXTRA");
    // Here too the own key wins whole: c has o and q, and the p of device a is gone. Index 1 is q,
    // which keeps its own default 2 over the merged 1 and takes its getter from the merge.
    ASSERT_EQ(dc.properties.size(), 2u);
    EXPECT_TRUE(ValuesEqual(dc.properties[1].default_value, Value(int64_t{2})));
    EXPECT_EQ(dc.properties[1].getter_query, "P?");
}

// A typo outside gpib is not dropped in silence: the file loads with a
// warning that names the line and the nearest known key.
TEST_F(BenchFiles, UnknownKeysAreWarnedWithTheNearestKnownOne) {
    const struct {
        std::string text;
        const char* warning;
    } cases[] = {
        {kSpec + kDevice + "    dialogue:\n      - {q: \"A?\", r: \"1\"}\n" + kResource,
         "5: warning: unknown key 'dialogue' in device 'd' (did you mean 'dialogues'?)"},
        {kSpec + kDevice + "    properties:\n      gate:\n        default: 1\n        spec: {min: 0, max: 10}\n" +
             kResource,
         "8: warning: unknown key 'spec' in property 'gate' (did you mean 'specs'?)"},
        {kSpec + kDevice + "    properties:\n      g: {default: 1, setter: {q: \"G {:d}\", resp: OK}}\n" + kResource,
         "6: warning: unknown key 'resp' in setter (known: q, r, e)"},
        {kSpec + kDevice + "    Error: BAD\n" + kResource,
         "5: warning: unknown key 'Error' in device 'd' (did you mean 'error'?)"},
        {kSpec + kDevice + "    error:\n      error_queue:\n        - {q: \"E?\", comand_error: x}\n" + kResource,
         "7: warning: unknown key 'comand_error' in an error queue (did you mean 'command_error'?)"},
        {kSpec + kDevice + "resources:\n  GPIB::3::INSTR: {device: d, filname: x.yaml}\n",
         "6: warning: unknown key 'filname' in resource 'GPIB::3::INSTR' (did you mean 'filename'?)"},
        {kSpec + kDevice + kResource + "  GPIB::8::INST: {device: d}\n",
         "7: warning: resource 'GPIB::8::INST' is not of the form GPIB[board]::PAD[::SAD]::INSTR"},
        {kSpec + kDevice + kResource + "versoin: 2\n",
         "7: warning: unknown key 'versoin' in the file (known: spec, devices, resources)"},
    };
    for (const auto& c : cases) {
        const std::string path = Write(c.text);
        try {
            const Bench b = LoadBench(path);
            // Exactly one: a typo must not set off further warnings about the same place. Being an
            // ASSERT, it also guards the index below, and it ends the whole test at the first case
            // that fails it.
            ASSERT_EQ(b.warnings.size(), 1u) << c.text;
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // warning begins with this text. Anything after it is left unchecked.
            EXPECT_EQ(b.warnings[0].rfind(path + ":" + c.warning, 0), 0u) << b.warnings[0];
        } catch (const BenchError& e) {
            ADD_FAILURE() << e.what();
        }
        // Under --strict the same file is refused, with the same place and problem.
        std::string problem = c.warning;
        // The nine characters are the word warning, its colon and the space, so \"5: warning:
        // unknown key\" becomes \"5: unknown key\", the form in which strict reports it.
        problem.erase(problem.find("warning: "), 9);
        try {
            LoadBench(path, BenchLoadOptions{"", true});
            ADD_FAILURE() << "loaded under strict: " << c.text;
        } catch (const BenchError& e) {
            // Strict must turn the one warning into one error, with nothing added by the refusal
            // itself.
            ASSERT_EQ(e.errors().size(), 1u) << e.what();
            EXPECT_EQ(e.errors()[0].rfind(path + ":" + problem, 0), 0u) << e.errors()[0];
            EXPECT_NE(e.errors()[0].find("(an error under --strict)"), std::string::npos) << e.errors()[0];
        }
    }
}

TEST_F(BenchFiles, BrokenFilesGiveEachProblemWithItsLine) {
    const std::string d = kSpec + kDevice;
    const struct {
        std::string text;
        std::vector<const char*> problems;  // "LINE: problem", each in the report
    } cases[] = {
        {kSpec + "devices: [a, b\n", {"3: YAML syntax"}},
        {"", {"1: the file is empty"}},
        {"# only a comment\n", {"1: the file is empty"}},
        {"- a\n- b\n", {"1: the file must be a mapping"}},
        {"devices: {}\n", {"1: the file needs a top-level spec version"}},
        {"spec: \"2.0\"\n" + kDevice + kResource, {"1: unsupported spec version '2.0'"}},
        {d + "    properties:\n      p:\n        getter: {q: \"P?\", r: \"{}\"}\n" + kResource,
         {"7: property 'p' needs a default"}},
        {d + "    properties:\n      p:\n        default: 1\n        setter:\n          q: \"P\"\n" + kResource,
         {"9: setter pattern \"P\" has no value field"}},
        {d + "    properties:\n      p:\n        default: 1\n        specs: {type: complex}\n" + kResource,
         {"8: type must be float, int or str"}},
        {d + "    properties:\n      p:\n        default: 1\n        specs: {min: 5, max: 1}\n" + kResource,
         {"8: min is above max"}},
        {d + "    properties:\n      p:\n        default: abc\n        specs: {type: float}\n" + kResource,
         {"7: default is not of type float"}},
        {d + "    properties:\n      p:\n        default: " + std::string(30000, '1') +
             "\n        specs: {type: int}\n" + kResource,
         {"7: default is not of type int"}},
        {d + "    gpib:\n      eoy: false\n" + kResource, {"6: unknown key 'eoy' in gpib (did you mean 'eoi'?)"}},
        {d + "    gpib:\n      trigger: {delay: 5}\n" + kResource,
         {"6: unknown key 'delay' in trigger (did you mean 'delay_ms'?)"}},
        {d + "    dialogues:\n      - r: \"x\"\n" + kResource, {"6: a dialogue needs its query q"}},
        // Typos that used to give a bench with no instruments.
        {d + "resource:\n  GPIB::3::INSTR: {device: d}\n",
         {"1: the bench has no instruments",
          "5: warning: unknown key 'resource' in the file (did you mean 'resources'?)"}},
        {d, {"1: the bench has no instruments"}},
        {d + "resources:\n  ASRL1::INSTR: {device: d}\n", {"6: the bench has no instruments"}},
        // A key given twice used to keep the last in silence.
        {d + "  d:\n    eom: {GPIB INSTR: {q: \"\\r\", r: \"\\r\"}}\n" + kResource,
         {"5: duplicate key 'd' in devices (first at line 3)"}},
        {d + "    properties:\n      p: {default: 1, default: 2}\n" + kResource,
         {"6: duplicate key 'default' in property 'p' (first at line 6)"}},
        {d + kResource + "  GPIB::3::INSTR: {device: d}\n",
         {"7: duplicate key 'GPIB::3::INSTR' in resources (first at line 6)"}},
        {d + "devices: {}\n" + kResource, {"5: duplicate key 'devices' in the file (first at line 2)"}},
        {d + "    <<: 5\n" + kResource, {"5: a merge key (<<) takes a mapping or a list of mappings"}},
        {d + "    ? [a, b]\n    : 1\n" + kResource, {"5: a key in device 'd' must be a text"}},
        {d + "resources:\n  GPIB::3::INSTR: {device: d}\n  GPIB0::3::INSTR: {device: d}\n",
         {"7: GPIB address 3 is already taken by GPIB::3::INSTR (line 6)"}},
        {d + "resources:\n  GPIB::31::INSTR: {device: d}\n", {"6: GPIB primary address '31' is outside 0 to 30"}},
        {d + "resources:\n  GPIB::99999999999999999999999::INSTR: {device: d}\n",
         {"6: GPIB primary address '99999999999999999999999' is outside 0 to 30"}},
        {d + "resources:\n  GPIB::3::INSTR: {device: e}\n", {"6: no device 'e'"}},
        {kSpec + "devices:\n  d:\n    eom: {ASRL INSTR: {q: \"\\n\", r: \"\\n\"}}\n" + kResource,
         {"6: device 'd' has no eom entry for GPIB INSTR"}},
        {kSpec + "resources:\n  GPIB::3::INSTR: {device: d, filename: /nonexistent/x.yaml}\n",
         {"3: device file /nonexistent/x.yaml does not exist"}},
        // Benches that would load and then fail every query of a property.
        {d + "    properties:\n      p:\n        default: 1.5\n        getter: {q: \"P?\", r: \"{:+.6Q}\"}\n" +
             kResource,
         {"8: getter format: bad format field {:+.6Q}"}},
        {d + "    properties:\n      p:\n        default: abc\n        getter: {q: \"P?\", r: \"{:.2f}\"}\n" +
             kResource,
         {"8: getter format '{:.2f}' cannot show a value of type str"}},
        {d + "    properties:\n      p:\n        default: 10\n        specs: {min: 0, max: 5}\n" + kResource,
         {"7: default 10 is outside min/max of its specs"}},
        {d + "    properties:\n      p:\n        default: 3\n        specs: {valid: [1, 2]}\n" + kResource,
         {"7: default 3 is not one of its valid values"}},
        {d + "    dialogues:\n      - {q: \"A?\", r: x}\n      - {q: \"B?\", r: y}\n      - {q: \"A?\", r: z}\n" +
             kResource,
         {"8: query 'A?' of a dialogue is defined twice: also by a dialogue at line 6"}},
        {d + "    dialogues:\n      - {q: \"P?\", r: x}\n    properties:\n      p:\n        default: 1\n" +
             "        getter: {q: \"P?\"}\n" + kResource,
         {"10: query 'P?' of the getter of property 'p' is defined twice: also by a dialogue at line 6"}},
        {d + "    channels:\n      c:\n        ids: [1, 2]\n        properties:\n          p:\n" +
             "            default: 1\n            getter: {q: \"P?\"}\n" + kResource,
         {"11: query 'P?' of the getter of property 'p@2' is defined twice: also by the getter of property "
          "'p@1' at line 11"}},
        // The parser stops where a block ends; the hint names the lines whose indentation breaks it.
        {d + "   dialogues:\n      - {q: \"A?\", r: x}\n" + kResource,
         {"5: YAML syntax: end of map not found (indentation: line 5 is indented by 3 spaces, line 4 above it by 4"}},
        {d + "    properties:\n      p:\n         default: 1\n        getter: {q: \"P?\"}\n" + kResource,
         {"8: YAML syntax: end of map not found (indentation: line 8 is indented by 8 spaces, line 7 above it by 9"}},
        {kSpec + "devices:\n\td:\n    eom: {GPIB INSTR: {q: \"\\n\", r: \"\\n\"}}\n" + kResource,
         {"3: YAML syntax: illegal map value (line 3 is indented with a tab"}},
        // All the problems of a file, not only the first.
        {kSpec + "devices:\n  a:\n    eom: {GPIB INSTR: {q: \"\\n\", r: \"\\n\"}}\n    properties:\n      p: {getter: "
                 "{q: \"P?\"}}\n"
                 "  b:\n    eom: {GPIB INSTR: {q: \"\\n\", r: \"\\n\"}}\n    gpib: {silence: true}\n"
                 "    dialogues:\n      - {r: x}\n      - {q: \"Q?\", delay_ms: -1}\n"
                 "resources:\n  GPIB::1::INSTR: {device: a}\n  GPIB::40::INSTR: {device: b}\n  GPIB::2::INSTR: "
                 "{device: c}\n",
         {"6: property 'p' needs a default", "9: unknown key 'silence' in gpib (did you mean 'silent'?)",
          "11: a dialogue needs its query q", "12: delay_ms must not be negative",
          "15: GPIB primary address '40' is outside 0 to 30", "16: no device 'c'"}},
    };
    // The cases share the file name bench.yaml, each replacing the one before it.
    for (const auto& c : cases) {
        const std::string path = Write(c.text);
        const std::string report = Refusal(path);
        // An empty report means that the file loaded. The text is cut to 300 characters because
        // one case holds a number of 30000 digits.
        ASSERT_FALSE(report.empty()) << "loaded:\n" << c.text.substr(0, 300);
        EXPECT_EQ(report.rfind(path + ":", 0), 0u) << report;
        // Path and line are part of the text searched for, so a problem reported on the wrong line
        // fails. Problems beyond those listed do not, which lets a case name just the ones it is
        // about.
        for (const char* problem : c.problems)
            EXPECT_NE(report.find(path + ":" + problem), std::string::npos) << problem << "\nin:\n"
                                                                            << report.substr(0, 2000);
    }
}

// Anything but a regular file of a bench's size is refused at once, with a
// message: a directory or /proc/self/mem used to abort the daemon, a FIFO to
// hang it.
TEST_F(BenchFiles, OnlyRegularFilesOfABenchsSizeAreRead) {
    const std::string fifo = dir_ + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // loader that opened it that way before checking its type would hang this test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir_ + "/big.yaml";
    std::ofstream(big) << kSpec;
    // One byte over the limit, the smallest size that must be refused. The file is extended
    // without writing its content, so the test stays quick however large the limit is.
    fs::resize_file(big, kMaxBenchFileBytes + 1);
    const struct {
        std::string bench;
        std::string problem;
    } cases[] = {
        {dir_, dir_ + ":1: the bench is a directory"},
        {fifo, fifo + ":1: the bench is not a regular file"},
        {big, big + ":1: the bench is " + std::to_string(kMaxBenchFileBytes + 1) + " bytes"},
        {dir_ + "/none.yaml", dir_ + "/none.yaml:1: the bench does not exist"},
        {Write(kSpec + "resources:\n  GPIB::3::INSTR: {device: d, filename: /proc/self/mem}\n", "mem.yaml"),
         ":3: device file /proc/self/mem cannot be read"},
        {Write(kSpec + "resources:\n  GPIB::3::INSTR: {device: d, filename: " + dir_ + "}\n", "dirref.yaml"),
         ":3: device file " + dir_ + " is a directory"},
        {Write(kSpec + "resources:\n  GPIB::3::INSTR: {device: d, filename: fifo}\n", "fiforef.yaml"),
         ":3: device file " + fifo + " is not a regular file"},
        {Write(kSpec + "resources:\n  GPIB::3::INSTR: {device: d, filename: /dev/zero}\n", "zero.yaml"),
         ":3: device file /dev/zero is not a regular file"},
    };
    for (const auto& c : cases) {
        const std::string report = Refusal(c.bench);
        EXPECT_NE(report.find(c.problem), std::string::npos) << c.problem << "\nin:\n" << report;
    }
}

// Anchors and aliases share one node in the parsed file, but every use is
// read again: a few kilobytes could ask for gigabytes.  Every use counts
// against the limits, and a file that goes beyond them is refused.
TEST_F(BenchFiles, AliasesChannelsAndMergeKeysAreBounded) {
    // Few lines, large product: 400 channel ids times 400 properties make 160000 entries, above
    // the limit of 100000, though neither list comes near it alone.
    std::string ids, props;
    for (int i = 0; i < 400; ++i) ids += (i ? ", " : "") + std::to_string(i);
    for (int i = 0; i < 400; ++i) props += "          p" + std::to_string(i) + ": *p\n";
    const std::string channels = kSpec + kDevice + "    properties:\n      base: &p {default: 1}\n" +
                                 "    channels:\n      all:\n        ids: [" + ids + "]\n        properties:\n" +
                                 props + kResource;

    // The anchored text is stored once but used 401 times, about 40 million bytes against a limit
    // of 32 MiB (33554432), which is passed at about the 336th use. The entries are far too few to
    // reach the other limit, so this case tests the one on text.
    std::string dialogues =
        kSpec + kDevice + "    dialogues:\n      - {q: Q, r: &big \"" + std::string(100000, 'x') + "\"}\n";
    for (int i = 0; i < 400; ++i) dialogues += "      - {q: Q" + std::to_string(i) + ", r: *big}\n";
    dialogues += kResource;

    // Each level merges the one below ten times: 10^7 keys from 40 lines.
    std::string merges = kSpec + "l0: &l0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9, j: 10}\n";
    // The top level reaches l0 by 10^7 paths, yet the merged map would still have just the ten
    // keys a to j. Counting the keys of the result would therefore miss it; the reads themselves
    // must count. Seven levels stay below the nesting limit of 16, so it is the entry limit that
    // has to stop this.
    for (int level = 1; level <= 7; ++level) {
        merges += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {<<: [";
        for (int k = 0; k < 10; ++k) merges += (k ? ", " : "") + std::string("*l") + std::to_string(level - 1);
        merges += "]}\n";
    }
    // A device merges the top level, which puts the whole chain where the loader reads a
    // definition.
    merges += kDevice + "    <<: *l7\n" + kResource;

    // The last case is a map that merges itself. Its depth has no end, so the nesting limit must
    // stop it before the recursion uses up the stack.
    const struct {
        std::string text;
        const char* problem;
    } cases[] = {
        {channels, "the bench expands to more than 100000 entries"},
        {dialogues, "the bench's texts expand to more than 32 MiB"},
        {merges, "the bench expands to more than 100000 entries"},
        {kSpec + kDevice + "    gpib: &g {<<: *g}\n" + kResource, "merge keys (<<) nested more than 16 deep"},
    };
    for (const auto& c : cases) {
        // The limit named in the report matters: a case refused for some other reason does not
        // pass.
        const std::string report = Refusal(Write(c.text));
        EXPECT_NE(report.find(c.problem), std::string::npos) << c.problem << "\nin:\n" << report.substr(0, 2000);
    }
}

// The fuzzer's dictionary has every key that the loader knows.
TEST(BenchSchema, TheFuzzDictionaryHoldsEveryKey) {
    std::ifstream dict(FUZZ_DICT);
    // Stops at once if the dictionary cannot be opened; otherwise every key would be reported as
    // missing.
    ASSERT_TRUE(dict) << FUZZ_DICT;
    std::set<std::string> words;
    // Takes just the lines that are one quoted word and strips the quotes, so comments and named
    // entries are passed over. The size check keeps a line of a single quote from counting as both
    // the opening and the closing one.
    for (std::string line; std::getline(dict, line);)
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
            words.insert(line.substr(1, line.size() - 2));
    const auto keys = AllBenchKeys();
    // An empty or shortened key list would pass the loop below without testing much, so a minimum
    // is required first.
    EXPECT_GT(keys.size(), 40u);
    // One direction only: each key of the loader must be in the dictionary, which may hold other
    // words as well.
    for (auto key : keys) EXPECT_TRUE(words.count(std::string(key))) << "\"" << key << "\" is not in " << FUZZ_DICT;
}

TEST_F(BenchFiles, ErrorsStopAtTheirLimit) {
    std::string text = kSpec + "devices:\n";
    // Each eom entry lacks its r, so the problems are independent and spread over 200 lines. Their
    // number must stay above kMaxBenchErrors; if that limit is raised to near 200, this count has
    // to grow with it.
    for (int i = 0; i < 200; ++i) text += "  d" + std::to_string(i) + ": {eom: {GPIB INSTR: {q: x}}}\n";
    try {
        LoadBench(Write(text));
        ADD_FAILURE() << "loaded";
    } catch (const BenchError& e) {
        // The limit's worth of problems plus one closing entry, which tells the user that the list
        // was cut short.
        EXPECT_EQ(e.errors().size(), kMaxBenchErrors + 1);
        EXPECT_NE(e.errors().back().find("more problems follow"), std::string::npos);
    }
}

}  // namespace
}  // namespace gpsim
