#include "bench_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "random_source.h"
#include "yaml_tree.h"

namespace gpsim {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxMergeDepth = 16;

// A text of the file in a message: quoted, and cut to a readable length.
std::string Quote(std::string_view s) {
    if (s.size() <= 60) return "'" + std::string(s) + "'";
    return "'" + std::string(s.substr(0, 60)) + "...' (" + std::to_string(s.size()) + " bytes)";
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// "did you mean 'x'?" for a near miss (a letter or two, the case, a key cut
// short), else
// the keys that are known there.
std::string Suggestion(std::string_view key, const std::vector<std::string_view>& known) {
    std::string_view best;
    size_t best_distance = SIZE_MAX;
    if (key.size() <= 64) {
        const std::string lower = Lower(key);
        for (auto k : known) {
            const std::string known_lower = Lower(k);
            size_t d = EditDistance(lower, known_lower);
            // A key cut short ("delay" for "delay_ms") is as near as a typo.
            if (lower.size() >= 3 && known_lower.rfind(lower, 0) == 0) d = std::min<size_t>(d, 1);
            if (d < best_distance) best_distance = d, best = k;
        }
    }
    if (best_distance <= 2 && best_distance < key.size()) return "did you mean '" + std::string(best) + "'?";
    std::string list;
    for (auto k : known) list += (list.empty() ? "" : ", ") + std::string(k);
    return "known: " + list;
}

using Keys = std::vector<std::string_view>;

// What a map says of keys that are not among its known ones: a warning (keys
// of the common format this card does not model, and typos), an error (the
// GPIB extensions, which are this card's own), or nothing (maps of names).
enum class Unknown { Warn, Refuse, Allow };

const Keys kTopKeys = {"spec", "devices", "resources"};
const Keys kDeviceKeys = {"eom", "error", "dialogues", "properties", "channels", "gpib"};
const Keys kInterfaceKeys = {"GPIB INSTR", "GPIB INTFC", "ASRL INSTR", "TCPIP INSTR", "TCPIP SOCKET",
                             "USB INSTR",  "USB RAW",    "VXI INSTR",  "PXI INSTR",   "VICP INSTR"};
const Keys kQrKeys = {"q", "r"};
const Keys kErrorKeys = {"response", "status_register", "error_queue"};
const Keys kResponseKeys = {"command_error", "query_error"};
const Keys kRegisterKeys = {"q", "command_error", "query_error", "execution_error"};
const Keys kQueueKeys = {
    "q", "default", "command_error", "query_error", "execution_error", "query_interrupted", "query_deadlocked"};
const Keys kDialogueKeys = {"q", "r", "block", "delay_ms"};
const Keys kPropertyKeys = {"default", "getter", "setter", "specs"};
const Keys kSetterKeys = {"q", "r", "e"};
const Keys kSpecsKeys = {"min", "max", "valid", "type"};
const Keys kChannelGroupKeys = {"ids", "can_select", "properties"};
const Keys kResourceKeys = {"device", "filename", "bundled"};
const Keys kGpibKeys = {"idn", "eoi", "silent", "common_commands", "response_delay_ms", "trigger", "clear"};
const Keys kTriggerKeys = {"run", "delay_ms"};
const Keys kClearKeys = {"run"};
const Keys kBlockKeys = {"samples", "type", "shape", "amplitude", "offset", "periods", "noise"};

// A unit of the bench (a device, a property, a resource ...) is refused; the
// problem is in the report already, and loading goes on with the next unit.
struct UnitFailed {};
// Loading cannot go on (a limit was reached); the reason is in the report.
struct LoadStopped {};

// Everything one load shares across its files: the problems found, and what
// has been spent of the limits.
class Context {
   public:
    explicit Context(BenchLoadOptions options) : options_(std::move(options)) {}

    void Error(const std::string& message) {
        ++problems_;
        if (!seen_.insert(message).second) return;
        if (errors_.size() >= kMaxBenchErrors) {
            errors_.push_back("(more problems follow; the first " + std::to_string(kMaxBenchErrors) + " are shown)");
            throw LoadStopped{};
        }
        errors_.push_back(message);
    }
    // `where` is "FILE:LINE: ", `problem` what is wrong there.
    void Warning(const std::string& where, const std::string& problem) {
        if (options_.strict) return Error(where + problem + " (an error under --strict)");
        const std::string message = where + "warning: " + problem;
        if (warnings_.size() < kMaxBenchErrors && seen_.insert(message).second) warnings_.push_back(message);
    }
    // The limits: on reaching one the load stops, with the place it got to
    // (where() gives it, and is called only then).
    template <class Where>
    void Spend(size_t entries, size_t text_bytes, const Where& where) {
        entries_ += entries;
        text_bytes_ += text_bytes;
        if (entries_ > kMaxBenchEntries) {
            StopWith(where() + "the bench expands to more than " + std::to_string(kMaxBenchEntries) +
                     " entries (through anchors and aliases, merge keys or channels): refused");
        }
        if (text_bytes_ > kMaxBenchTextBytes) {
            StopWith(where() + "the bench's texts expand to more than " + std::to_string(kMaxBenchTextBytes >> 20) +
                     " MiB (through anchors and aliases or channels): refused");
        }
    }
    [[noreturn]] void StopWith(const std::string& message) {
        errors_.push_back(message);
        throw LoadStopped{};
    }

    const BenchLoadOptions& options() const { return options_; }
    bool has_errors() const { return !errors_.empty(); }
    // Every error counted, also one already shown (a base map merged twice).
    size_t problems() const { return problems_; }
    std::vector<std::string>& errors() { return errors_; }
    std::vector<std::string>& warnings() { return warnings_; }

   private:
    BenchLoadOptions options_;
    std::vector<std::string> errors_, warnings_;
    std::set<std::string> seen_;
    size_t entries_ = 0, text_bytes_ = 0, problems_ = 0;
};

// Reads a whole file, refusing what is not a regular file of a bench's size;
// the reason when it cannot.  Opened without blocking, so a FIFO does not
// hold the loader, and read up to the limit, so /proc and device files that
// claim no size cannot make it read without end.
std::optional<std::string> ReadBenchFile(const std::string& path, std::string* problem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *problem = errno == ENOENT ? "does not exist" : std::string("cannot be opened: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) != 0) {
        *problem = std::string("cannot be read: ") + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        *problem = "is a directory";
    } else if (!S_ISREG(st.st_mode)) {
        *problem = "is not a regular file (a FIFO, socket or device): refused";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxBenchFileBytes) {
        *problem = "is " + std::to_string(st.st_size) + " bytes; a bench file may have at most " +
                   std::to_string(kMaxBenchFileBytes >> 20) + " MiB";
    } else {
        char buf[65536];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *problem = std::string("cannot be read: ") + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            if (text.size() + static_cast<size_t>(n) > kMaxBenchFileBytes) {
                *problem = "has more than " + std::to_string(kMaxBenchFileBytes >> 20) + " MiB; refused";
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (!problem->empty()) return std::nullopt;
    return text;
}

// What the indentation of a line the YAML parser stopped at says of the
// fault: the parser finds a mis-indented line only where the block it breaks
// ends, so both lines are named ("" when the line lines up with the one above).
std::string IndentationHint(std::string_view text, int line) {
    struct Line {
        int number = 0;
        size_t indent = 0;
        bool tab = false;
    };
    std::optional<Line> above, at;
    int number = 1;
    for (size_t start = 0; start <= text.size() && number <= line; ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view l = text.substr(start, end - start);
        const size_t indent = l.find_first_not_of(" \t");
        const bool content = indent != std::string_view::npos && l[indent] != '#' && l[indent] != '\r';
        if (content) {
            const Line here{number, indent, l.substr(0, indent).find('\t') != std::string_view::npos};
            if (number == line)
                at = here;
            else
                above = here;
        }
        start = end + 1;
    }
    if (!at) return "";
    if (at->tab) return " (line " + std::to_string(at->number) + " is indented with a tab: YAML indents with spaces)";
    if (!above || above->indent == at->indent) return "";
    return " (indentation: line " + std::to_string(at->number) + " is indented by " + std::to_string(at->indent) +
           " spaces, line " + std::to_string(above->number) + " above it by " + std::to_string(above->indent) +
           "; the keys of one map and the items of one list must line up)";
}

// One key of a map as the bench sees it (merge keys resolved).
struct MapEntry {
    std::string key;
    yaml::Node key_node;
    yaml::Node value;
};

class MapView {
   public:
    const yaml::Node* Get(std::string_view key) const {
        for (const auto& e : entries_)
            if (e.key == key) return &e.value;
        return nullptr;
    }
    const std::vector<MapEntry>& entries() const { return entries_; }
    std::vector<MapEntry>& entries() { return entries_; }

   private:
    std::vector<MapEntry> entries_;
};

class QueryOwners;

// One YAML file being read: its name for messages, and the devices it holds.
class FileReader {
   public:
    FileReader(std::string path, Context& context) : path_(std::move(path)), context_(context) {}

    const std::string& path() const { return path_; }
    Context& context() const { return context_; }

    std::string Where(const yaml::Node& at) const { return Where(at.Line()); }
    std::string Where(int line) const { return path_ + ":" + std::to_string(line) + ": "; }
    // Counts against the limits what is read at `at`; its place is worked
    // out only for the message when a limit is reached.
    void Spend(size_t entries, size_t text_bytes, const yaml::Node& at) const {
        context_.Spend(entries, text_bytes, [&] { return Where(at); });
    }

    // Refuses the unit being read.
    [[noreturn]] void Fail(const yaml::Node& at, const std::string& problem) const {
        context_.Error(Where(at) + problem);
        throw UnitFailed{};
    }
    // Records a problem and goes on reading.
    void Error(const yaml::Node& at, const std::string& problem) const { context_.Error(Where(at) + problem); }
    void Warn(const yaml::Node& at, const std::string& problem) const { context_.Warning(Where(at), problem); }
    // Reads one unit; a refusal of it leaves the others to be read.
    static void Try(const std::function<void()>& read) {
        try {
            read();
        } catch (const UnitFailed&) {
        }
    }

    // The tree of a file's text; nothing when it cannot be had (reported).
    std::unique_ptr<yaml::Tree> Parse(std::string_view text) const {
        try {
            return std::make_unique<yaml::Tree>(text, kMaxBenchEntries);
        } catch (const yaml::SyntaxError& e) {
            // Only a block (not a flow [..] or {..}) ends where its indentation breaks.
            const bool block = e.message.find("flow") == std::string::npos;
            context_.Error(Where(e.line) + "YAML syntax: " + e.message + (block ? IndentationHint(text, e.line) : ""));
        } catch (const yaml::TooLarge& e) {
            context_.StopWith(Where(e.line) + e.problem);
        }
        return nullptr;
    }

    // The keys of a map, merge keys (`<<: *base`, `<<: [*a, *b]`) resolved
    // as YAML defines them: the map's own keys first, then those of the
    // merged maps that it does not have, in order.  A key given twice is an
    // error; keys outside `known` are handled as `unknown` says.
    MapView Map(const yaml::Node& n, const std::string& what, const Keys& known, Unknown unknown) const {
        MapView view = Entries(n, what, 0);
        if (unknown == Unknown::Allow) return view;
        for (const auto& e : view.entries()) {
            if (std::find(known.begin(), known.end(), e.key) != known.end()) continue;
            const std::string problem =
                "unknown key " + Quote(e.key) + " in " + what + " (" + Suggestion(e.key, known) + ")";
            if (unknown == Unknown::Refuse)
                Error(e.key_node, problem);
            else
                Warn(e.key_node, problem + "; it is ignored");
        }
        return view;
    }

    std::string Text(const yaml::Node& n, const std::string& what) const {
        if (!n.IsScalar()) Fail(n, what + " must be a text");
        Spend(0, n.Scalar().size(), n);
        return n.Scalar();
    }
    double Number(const yaml::Node& n, const std::string& what) const {
        if (n.IsScalar() && n.Tag() != "!")
            if (auto v = AsNumber(ValueFromScalar(n.Scalar()))) return *v;
        Fail(n, what + " must be a number");
    }
    bool Flag(const yaml::Node& n, const std::string& what) const {
        if (n.IsScalar()) {
            const std::string s = n.Scalar();
            if (s == "true" || s == "True" || s == "yes") return true;
            if (s == "false" || s == "False" || s == "no") return false;
        }
        Fail(n, what + " must be true or false");
    }
    // A scalar typed as Python's YAML loader types it: quoted is a text.
    Value ScalarValue(const yaml::Node& n, const std::string& what) const {
        if (!n.IsScalar()) Fail(n, what + " must be a single value");
        Spend(0, n.Scalar().size(), n);
        if (n.Tag() == "!") return n.Scalar();
        const std::string s = n.Scalar();
        if (s == "true" || s == "True") return int64_t{1};
        if (s == "false" || s == "False") return int64_t{0};
        return ValueFromScalar(s);
    }
    void RequireMap(const yaml::Node& n, const std::string& what) const {
        if (!n.IsMap()) Fail(n, what + " must be a mapping");
    }
    void RequireList(const yaml::Node& n, const std::string& what) const {
        if (!n.IsSequence()) Fail(n, what + " must be a list");
    }
    // The items of a list, each one counted against the limits.
    std::vector<yaml::Node> Items(const yaml::Node& n, const std::string& what) const {
        RequireList(n, what);
        std::vector<yaml::Node> items;
        for (const auto& item : n.Items()) {
            Spend(1, 0, item);
            items.push_back(item);
        }
        return items;
    }

    // Fills `d` from a device's definition; a problem in one part of it is
    // reported and the rest is still read.
    void ParseDevice(const std::string& name, const yaml::Node& node, DeviceDefinition& d, bool* has_gpib_eom) const;

   private:
    MapView Entries(const yaml::Node& n, const std::string& what, int depth) const;
    void ParseEom(DeviceDefinition& d, const yaml::Node& eom, bool* has_gpib_eom) const;
    void ParseError(DeviceDefinition& d, const yaml::Node& error) const;
    Dialogue ParseDialogue(const yaml::Node& n, QueryOwners& queries) const;
    BlockDefinition ParseBlock(const yaml::Node& n) const;
    Property ParseProperty(const std::string& name, const yaml::Node& n, const std::string& channel_id,
                           QueryOwners& queries) const;
    void ParseGpib(DeviceDefinition& d, const yaml::Node& n) const;
    std::optional<std::string> OptionalResponse(const yaml::Node* n, const std::string& what) const {
        if (!n || n->IsNull()) return std::nullopt;
        std::string s = Text(*n, what);
        if (s == "null_response") return std::nullopt;
        return ExpandBytesForms(s);
    }
    ResponseTemplate Template(const yaml::Node& n, bool value_fields, const std::string& what) const {
        return ResponseTemplate::Compile(Text(n, what), value_fields);
    }

    std::string path_;
    Context& context_;
};

// The queries of one device that a dialogue or a getter answers, with where
// each was defined: a query defined twice would answer only the first time.
class QueryOwners {
   public:
    explicit QueryOwners(const FileReader& reader) : reader_(reader) {}
    void Claim(const std::string& query, const yaml::Node& at, const std::string& what) {
        const int line = at.Line();
        auto [it, first] = owners_.try_emplace(query, Owner{what, line});
        if (first) return;
        reader_.Error(at, "query " + Quote(query) + " of " + what + " is defined twice: also by " + it->second.what +
                              " at line " + std::to_string(it->second.line));
    }

   private:
    struct Owner {
        std::string what;
        int line;
    };
    const FileReader& reader_;
    std::map<std::string, Owner, std::less<>> owners_;
};

MapView FileReader::Entries(const yaml::Node& n, const std::string& what, int depth) const {
    RequireMap(n, what);
    MapView view;
    std::map<std::string, int, std::less<>> lines;  // own keys and the line of each
    std::vector<yaml::Node> merges;
    for (const auto& kv : n.Pairs()) {
        Spend(1, 0, kv.first);
        if (!kv.first.IsScalar()) Fail(kv.first, "a key in " + what + " must be a text");
        const std::string& key = kv.first.Scalar();
        Spend(0, key.size(), kv.first);
        const int line = kv.first.Line();
        if (auto it = lines.find(key); it != lines.end()) {
            Error(kv.first, "duplicate key " + Quote(key) + " in " + what + " (first at line " +
                                std::to_string(it->second) + ")");
            continue;
        }
        lines.emplace(key, line);
        if (key == "<<" && kv.first.Tag() != "!") {
            merges.push_back(kv.second);
            continue;
        }
        view.entries().push_back(MapEntry{key, kv.first, kv.second});
    }
    auto merge = [&](const yaml::Node& from) {
        if (depth >= kMaxMergeDepth)
            Fail(from, "merge keys (<<) nested more than " + std::to_string(kMaxMergeDepth) + " deep");
        if (!from.IsMap()) Fail(from, "a merge key (<<) takes a mapping or a list of mappings");
        MapView merged = Entries(from, what, depth + 1);
        for (auto& e : merged.entries()) {
            if (!lines.emplace(e.key, e.key_node.Line()).second) continue;  // set already
            view.entries().push_back(std::move(e));
        }
    };
    for (const auto& m : merges) {
        if (m.IsSequence()) {
            for (const auto& item : Items(m, "a merge key (<<)")) merge(item);
        } else {
            merge(m);
        }
    }
    return view;
}

void FileReader::ParseEom(DeviceDefinition& d, const yaml::Node& eom, bool* has_gpib_eom) const {
    const MapView interfaces = Map(eom, "eom", kInterfaceKeys, Unknown::Warn);
    const yaml::Node* gpib = interfaces.Get("GPIB INSTR");
    if (!gpib) return;
    const MapView entry = Map(*gpib, "eom of GPIB INSTR", kQrKeys, Unknown::Warn);
    const yaml::Node* q = entry.Get("q");
    const yaml::Node* r = entry.Get("r");
    if (!q || !r) Fail(*gpib, "eom of GPIB INSTR needs both q and r");
    d.query_terminator = Text(*q, "eom q");
    d.response_terminator = Text(*r, "eom r");
    *has_gpib_eom = true;
}

void FileReader::ParseError(DeviceDefinition& d, const yaml::Node& error) const {
    if (error.IsScalar()) {
        d.error.command_error_response = OptionalResponse(&error, "error");
        return;
    }
    const MapView e = Map(error, "error", kErrorKeys, Unknown::Warn);
    if (const yaml::Node* response = e.Get("response")) {
        Try([&] {
            const MapView r = Map(*response, "error response", kResponseKeys, Unknown::Warn);
            d.error.command_error_response = OptionalResponse(r.Get("command_error"), "command_error");
            d.error.query_error_response = OptionalResponse(r.Get("query_error"), "query_error");
        });
    }
    if (const yaml::Node* regs = e.Get("status_register")) {
        for (const auto& node : Items(*regs, "status_register")) {
            Try([&] {
                const MapView r = Map(node, "a status register", kRegisterKeys, Unknown::Warn);
                const yaml::Node* q = r.Get("q");
                if (!q) Fail(node, "a status register needs its query q");
                StatusRegisterDefinition s;
                s.query = ExpandBytesForms(Text(*q, "q"));
                auto bits = [&](const char* key) -> unsigned {
                    const yaml::Node* v = r.Get(key);
                    if (!v) return 0;
                    const double n = Number(*v, key);
                    if (!(n >= 0 && n <= 0xFFFF) || n != static_cast<unsigned>(n))
                        Fail(*v, std::string(key) + " must be a bit value from 0 to 65535");
                    return static_cast<unsigned>(n);
                };
                s.command_error = bits("command_error");
                s.query_error = bits("query_error");
                if (r.Get("execution_error")) s.execution_error = bits("execution_error");
                d.error.status_registers.push_back(s);
            });
        }
    }
    if (const yaml::Node* queues = e.Get("error_queue")) {
        for (const auto& node : Items(*queues, "error_queue")) {
            Try([&] {
                const MapView q = Map(node, "an error queue", kQueueKeys, Unknown::Warn);
                if (!q.Get("q")) Fail(node, "an error queue needs its query q");
                ErrorQueueDefinition eq;
                auto text = [&](const char* key) -> std::optional<std::string> {
                    const yaml::Node* v = q.Get(key);
                    if (!v) return std::nullopt;
                    return ExpandBytesForms(Text(*v, key));
                };
                eq.query = *text("q");
                eq.default_text = text("default").value_or("");
                eq.command_error = text("command_error");
                eq.query_error = text("query_error");
                eq.execution_error = text("execution_error");
                eq.query_interrupted = text("query_interrupted");
                eq.query_deadlocked = text("query_deadlocked");
                d.error.error_queues.push_back(eq);
            });
        }
    }
}

BlockDefinition FileReader::ParseBlock(const yaml::Node& n) const {
    BlockDefinition b;
    if (n.IsScalar()) {
        b.text = Template(n, false, "block");
        return b;
    }
    const MapView block = Map(n, "block", kBlockKeys, Unknown::Refuse);
    BlockWaveform w;
    static const std::map<std::string, BlockWaveform::SampleType, std::less<>> kTypes = {
        {"int8", BlockWaveform::SampleType::Int8},      {"uint8", BlockWaveform::SampleType::Uint8},
        {"int16", BlockWaveform::SampleType::Int16},    {"uint16", BlockWaveform::SampleType::Uint16},
        {"int32", BlockWaveform::SampleType::Int32},    {"float32", BlockWaveform::SampleType::Float32},
        {"float64", BlockWaveform::SampleType::Float64}};
    static const std::map<std::string, BlockWaveform::Shape, std::less<>> kShapes = {
        {"sine", BlockWaveform::Shape::Sine},         {"square", BlockWaveform::Shape::Square},
        {"triangle", BlockWaveform::Shape::Triangle}, {"sawtooth", BlockWaveform::Shape::Sawtooth},
        {"noise", BlockWaveform::Shape::Noise},       {"constant", BlockWaveform::Shape::Constant}};
    for (const auto& kv : block.entries()) {
        const std::string& key = kv.key;
        const yaml::Node& v = kv.value;
        if (key == "samples") {
            Value s = ScalarValue(v, "samples");
            if (auto* i = std::get_if<int64_t>(&s)) {
                if (*i < 0 || *i > 10'000'000) Fail(v, "samples must be from 0 to 10000000");
                w.samples = static_cast<int>(*i);
            } else if (auto* name = std::get_if<std::string>(&s)) {
                w.samples_property = *name;
            } else {
                Fail(v, "samples must be a count or the name of a property");
            }
        } else if (key == "type") {
            auto it = kTypes.find(Text(v, "type"));
            if (it == kTypes.end()) Fail(v, "block type must be int8, uint8, int16, uint16, int32, float32 or float64");
            w.sample_type = it->second;
        } else if (key == "shape") {
            auto it = kShapes.find(Text(v, "shape"));
            if (it == kShapes.end()) Fail(v, "shape must be sine, square, triangle, sawtooth, noise or constant");
            w.shape = it->second;
        } else if (key == "amplitude") {
            w.amplitude = Number(v, key);
        } else if (key == "offset") {
            w.offset = Number(v, key);
        } else if (key == "periods") {
            w.periods = Number(v, key);
        } else if (key == "noise") {
            w.noise = Number(v, key);
        }
    }
    b.waveform = w;
    return b;
}

Dialogue FileReader::ParseDialogue(const yaml::Node& n, QueryOwners& queries) const {
    const MapView m = Map(n, "a dialogue", kDialogueKeys, Unknown::Warn);
    const yaml::Node* q = m.Get("q");
    if (!q) Fail(n, "a dialogue needs its query q");
    Dialogue d;
    d.query = ExpandBytesForms(Text(*q, "q"));
    queries.Claim(d.query, *q, "a dialogue");
    if (const yaml::Node* r = m.Get("r"); r && !r->IsNull() && Text(*r, "r") != "null_response")
        d.response = Template(*r, false, "r");
    if (const yaml::Node* block = m.Get("block")) {
        if (d.response) Fail(*block, "a dialogue has either r or block, not both");
        d.block = ParseBlock(*block);
    }
    if (const yaml::Node* delay = m.Get("delay_ms")) {
        d.delay_ms = Number(*delay, "delay_ms");
        if (!(d.delay_ms >= 0)) Fail(*delay, "delay_ms must not be negative");
    }
    return d;
}

std::string ReplaceChannel(std::string s, const std::string& id) {
    if (id.empty()) return s;
    std::string out;
    for (size_t from = 0;;) {
        const size_t at = s.find("{ch_id}", from);
        out.append(s, from, at == std::string::npos ? std::string::npos : at - from);
        if (at == std::string::npos) break;
        out += id;
        from = at + 7;
    }
    return out;
}

Property FileReader::ParseProperty(const std::string& name, const yaml::Node& n, const std::string& channel_id,
                                   QueryOwners& queries) const {
    const std::string what = "property " + Quote(name);
    const MapView m = Map(n, what, kPropertyKeys, Unknown::Warn);
    Property p;
    p.name = channel_id.empty() ? name : name + "@" + channel_id;
    const yaml::Node* def_node = m.Get("default");
    if (!def_node) Fail(n, what + " needs a default");
    Value def = ScalarValue(*def_node, "default");
    p.type = TypeOf(def);
    if (const yaml::Node* specs_node = m.Get("specs")) {
        const MapView specs = Map(*specs_node, "specs", kSpecsKeys, Unknown::Warn);
        if (const yaml::Node* t = specs.Get("type")) {
            auto type = ParseTypeName(Text(*t, "type"));
            if (!type) Fail(*t, "type must be float, int or str");
            p.type = *type;
        }
        if (const yaml::Node* v = specs.Get("min")) p.min = Number(*v, "min");
        if (const yaml::Node* v = specs.Get("max")) p.max = Number(*v, "max");
        if (p.min && p.max && *p.min > *p.max) Fail(*specs_node, "min is above max");
        if (const yaml::Node* valid = specs.Get("valid")) {
            for (const auto& v : Items(*valid, "valid")) {
                auto c = ConvertTo(ScalarValue(v, "a valid value"), p.type);
                if (!c) Fail(v, std::string("valid value is not of type ") + TypeName(p.type));
                p.valid.push_back(*c);
            }
        }
    }
    auto converted = ConvertTo(def, p.type);
    if (!converted) Fail(*def_node, std::string("default is not of type ") + TypeName(p.type));
    p.default_value = *converted;
    // The default is the value the first query answers: it meets the specs
    // that every value set later must meet.
    if (p.type != ValueType::Str) {
        const double number = *AsNumber(p.default_value);
        if ((p.min && number < *p.min) || (p.max && number > *p.max))
            Fail(*def_node, "default " + Describe(p.default_value) + " is outside min/max of its specs");
    }
    if (!p.valid.empty() &&
        std::none_of(p.valid.begin(), p.valid.end(), [&](const Value& v) { return ValuesEqual(v, p.default_value); }))
        Fail(*def_node, "default " + Describe(p.default_value) + " is not one of its valid values");
    if (const yaml::Node* g = m.Get("getter")) {
        const MapView getter = Map(*g, "getter", kQrKeys, Unknown::Warn);
        const yaml::Node* q = getter.Get("q");
        if (!q) Fail(*g, "a getter needs its query q");
        p.getter_query = ExpandBytesForms(ReplaceChannel(Text(*q, "q"), channel_id));
        queries.Claim(*p.getter_query, *q, "the getter of property " + Quote(p.name));
        if (const yaml::Node* r = getter.Get("r"); r && !r->IsNull()) {
            p.getter_response = Template(*r, true, "r");
            if (p.getter_response->bad_format()) Fail(*r, "getter format: " + p.getter_response->problem());
            // A format that cannot show the property's own type would make
            // every query of it a command error.
            RandomSource probe(0);
            if (!p.getter_response->malformed() && !p.getter_response->Expand(&p.default_value, probe))
                Fail(*r, "getter format " + Quote(r->Scalar()) + " cannot show a value of type " + TypeName(p.type) +
                             " (the default " + Describe(p.default_value) + ")");
        }
    }
    if (const yaml::Node* s = m.Get("setter")) {
        const MapView setter = Map(*s, "setter", kSetterKeys, Unknown::Warn);
        const yaml::Node* q = setter.Get("q");
        if (!q) Fail(*s, "a setter needs its pattern q");
        std::string problem;
        p.setter = SetterPattern::Compile(ReplaceChannel(Text(*q, "q"), channel_id), &problem);
        if (!p.setter) Fail(*q, problem);
        p.setter_response = OptionalResponse(setter.Get("r"), "r");
        p.setter_error = OptionalResponse(setter.Get("e"), "e");
    }
    return p;
}

void FileReader::ParseGpib(DeviceDefinition& d, const yaml::Node& n) const {
    const MapView gpib = Map(n, "gpib", kGpibKeys, Unknown::Refuse);
    GpibBehaviour& g = d.gpib;
    auto runs = [&](const yaml::Node& list, std::vector<std::string>& out) {
        if (list.IsScalar()) {
            out.push_back(ExpandBytesForms(Text(list, "run")));
            return;
        }
        for (const auto& m : Items(list, "run")) out.push_back(ExpandBytesForms(Text(m, "a message")));
    };
    for (const auto& kv : gpib.entries()) {
        const std::string& key = kv.key;
        const yaml::Node& v = kv.value;
        Try([&] {
            if (key == "idn") {
                g.idn = Text(v, "idn");
            } else if (key == "eoi") {
                g.eoi = Flag(v, key);
            } else if (key == "silent") {
                g.silent = Flag(v, key);
            } else if (key == "common_commands") {
                g.common_commands = Flag(v, key);
            } else if (key == "response_delay_ms") {
                g.response_delay_ms = Number(v, key);
                if (!(g.response_delay_ms >= 0)) Fail(v, "response_delay_ms must not be negative");
            } else if (key == "trigger" || key == "clear") {
                const MapView t = Map(v, key, key == "trigger" ? kTriggerKeys : kClearKeys, Unknown::Refuse);
                if (const yaml::Node* run = t.Get("run")) runs(*run, key == "trigger" ? g.trigger_run : g.clear_run);
                if (const yaml::Node* delay = t.Get("delay_ms"); delay && key == "trigger") {
                    g.trigger_delay_ms = Number(*delay, "delay_ms");
                    if (!(g.trigger_delay_ms >= 0)) Fail(*delay, "delay_ms must not be negative");
                }
            }
        });
    }
}

void FileReader::ParseDevice(const std::string& name, const yaml::Node& node, DeviceDefinition& d,
                             bool* has_gpib_eom) const {
    const MapView device = Map(node, "device " + Quote(name), kDeviceKeys, Unknown::Warn);
    d.name = name;
    *has_gpib_eom = false;
    QueryOwners queries(*this);
    if (const yaml::Node* eom = device.Get("eom")) Try([&] { ParseEom(d, *eom, has_gpib_eom); });
    if (const yaml::Node* error = device.Get("error")) Try([&] { ParseError(d, *error); });
    if (const yaml::Node* dialogues = device.Get("dialogues")) {
        Try([&] {
            for (const auto& dl : Items(*dialogues, "dialogues"))
                Try([&] { d.dialogues.push_back(ParseDialogue(dl, queries)); });
        });
    }
    if (const yaml::Node* props = device.Get("properties")) {
        Try([&] {
            const MapView properties = Map(*props, "properties", {}, Unknown::Allow);
            for (const auto& kv : properties.entries())
                Try([&] { d.properties.push_back(ParseProperty(kv.key, kv.value, "", queries)); });
        });
    }
    if (const yaml::Node* channels = device.Get("channels")) {
        Try([&] {
            const MapView groups = Map(*channels, "channels", {}, Unknown::Allow);
            for (const auto& group : groups.entries()) {
                Try([&] {
                    const MapView g =
                        Map(group.value, "channel group " + Quote(group.key), kChannelGroupKeys, Unknown::Warn);
                    const yaml::Node* ids = g.Get("ids");
                    if (!ids) Fail(group.value, "a channel group needs its ids");
                    const std::vector<yaml::Node> id_nodes = Items(*ids, "ids");
                    const yaml::Node* props = g.Get("properties");
                    if (!props) return;
                    const MapView properties = Map(*props, "properties", {}, Unknown::Allow);
                    for (const auto& id : id_nodes) {
                        const std::string ch = Text(id, "a channel id");
                        for (const auto& kv : properties.entries()) {
                            // Each id makes its own copy of every property.
                            Spend(1, 0, kv.key_node);
                            Try([&] { d.properties.push_back(ParseProperty(kv.key, kv.value, ch, queries)); });
                        }
                    }
                });
            }
        });
    }
    if (const yaml::Node* gpib = device.Get("gpib")) Try([&] { ParseGpib(d, *gpib); });
}

struct ParsedDevice {
    std::shared_ptr<const DeviceDefinition> definition;  // none: refused, reported already
    bool has_gpib_eom = false;
};

// The devices of one file, read once however many resources bind them.
class DeviceLibrary {
   public:
    // Nothing when the device cannot be had (reported, or refused before).
    const ParsedDevice* Get(const std::string& path, const std::string& name, const FileReader& from,
                            const yaml::Node& at) {
        auto* devices = Devices(path, from, at);
        if (!devices) return nullptr;
        auto it = devices->find(name);
        if (it == devices->end()) {
            from.Error(at, "no device " + Quote(name) + " in " + path);
            return nullptr;
        }
        return it->second.definition ? &it->second : nullptr;
    }
    void Add(const std::string& path, const FileReader& reader, const MapView& root) {
        auto& devices = files_[path];
        const yaml::Node* node = root.Get("devices");
        if (!node) return;
        FileReader::Try([&] {
            const MapView names = reader.Map(*node, "devices", {}, Unknown::Allow);
            for (const auto& kv : names.entries()) {
                ParsedDevice& p = devices[kv.key];
                const size_t problems_before = reader.context().problems();
                auto d = std::make_shared<DeviceDefinition>();
                FileReader::Try([&] { reader.ParseDevice(kv.key, kv.value, *d, &p.has_gpib_eom); });
                if (reader.context().problems() == problems_before) p.definition = std::move(d);
            }
        });
    }

   private:
    std::map<std::string, ParsedDevice>* Devices(const std::string& path, const FileReader& from,
                                                 const yaml::Node& at) {
        auto it = files_.find(path);
        if (it != files_.end()) return &it->second;
        if (unreadable_.count(path)) return nullptr;
        if (!Read(path, from, at)) {
            unreadable_.insert(path);
            return nullptr;
        }
        return &files_[path];
    }
    // Reads the devices of a file not read before; false, with the problem
    // reported, when the file cannot be had.
    bool Read(const std::string& path, const FileReader& from, const yaml::Node& at) {
        std::string problem;
        const auto text = ReadBenchFile(path, &problem);
        if (!text) {
            from.Error(at, "device file " + path + " " + problem);
            return false;
        }
        FileReader reader(path, from.context());
        const auto tree = reader.Parse(*text);
        if (!tree) return false;
        const auto root = std::optional<yaml::Node>(tree->root());
        if (!root->IsMap()) {
            reader.Error(*root, "the file must be a mapping with devices");
            return false;
        }
        std::optional<MapView> view;
        FileReader::Try([&] { view = reader.Map(*root, "the file", kTopKeys, Unknown::Warn); });
        if (!view) return false;
        Add(path, reader, *view);
        return true;
    }
    std::map<std::string, std::map<std::string, ParsedDevice>> files_;
    std::set<std::string> unreadable_;
};

void CheckVersion(const FileReader& reader, const yaml::Node& root, const MapView& top, Bench& bench) {
    const yaml::Node* spec = top.Get("spec");
    if (!spec) reader.Fail(root, "the file needs a top-level spec version, like spec: \"1.1\"");
    std::string v = reader.Text(*spec, "spec");
    if (v == "1") v = "1.0";
    if (v != "1.0" && v != "1.1")
        reader.Fail(*spec, "unsupported spec version " + Quote(v) + " (1.0 and 1.1 are known)");
    bench.version = v;
}

// GPIB[board]::PAD[::SAD]::INSTR in any case, with the digits as written.
struct GpibResourceName {
    std::string_view board, primary, secondary;
};

std::optional<GpibResourceName> ParseGpibResource(std::string_view name) {
    auto take = [&name](std::string_view word) {
        if (name.size() < word.size() || Lower(name.substr(0, word.size())) != word) return false;
        name.remove_prefix(word.size());
        return true;
    };
    auto digits = [&name] {
        size_t n = 0;
        while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
        std::string_view d = name.substr(0, n);
        name.remove_prefix(n);
        return d;
    };
    GpibResourceName r;
    if (!take("gpib")) return std::nullopt;
    r.board = digits();
    if (!take("::")) return std::nullopt;
    r.primary = digits();
    if (r.primary.empty() || !take("::")) return std::nullopt;
    if (!name.empty() && name[0] >= '0' && name[0] <= '9') {
        r.secondary = digits();
        if (!take("::")) return std::nullopt;
    }
    if (!take("instr") || !name.empty()) return std::nullopt;
    return r;
}

// The value of a decimal number of any length, or nothing above `limit`.
std::optional<unsigned> SmallNumber(std::string_view digits, unsigned limit) {
    unsigned v = 0;
    for (char c : digits) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > limit) return std::nullopt;
    }
    return v;
}

void LoadResources(const FileReader& reader, const yaml::Node& node, DeviceLibrary& library, Bench& bench) {
    const std::string& path = reader.path();
    std::map<int, std::pair<std::string, int>> taken;
    const MapView resources = reader.Map(node, "resources", {}, Unknown::Allow);
    for (const auto& kv : resources.entries()) {
        FileReader::Try([&] {
            const std::string& name = kv.key;
            const int line = kv.key_node.Line();
            const auto gpib = ParseGpibResource(name);
            if (!gpib) {
                // Other interfaces are not on this bus; a GPIB name of another
                // shape is most likely a typo that would lose an instrument.
                if (Lower(name.substr(0, std::min<size_t>(name.size(), 4))) == "gpib" &&
                    Lower(name).find("::intfc") == std::string::npos)
                    reader.Warn(kv.key_node, "resource " + Quote(name) +
                                                 " is not of the form GPIB[board]::PAD[::SAD]::INSTR; it is ignored");
                return;
            }
            const MapView r = reader.Map(kv.value, "resource " + Quote(name), kResourceKeys, Unknown::Warn);
            const yaml::Node* device_node = r.Get("device");
            if (!device_node) reader.Fail(kv.value, "resource " + Quote(name) + " needs its device");
            if (!gpib->board.empty() && SmallNumber(gpib->board, 0) != 0u) {
                bench.notes.push_back(Quote(name) + " skipped: the card is board 0");
                return;
            }
            if (!gpib->secondary.empty()) {
                bench.notes.push_back(Quote(name) + " skipped: secondary addresses are not on this bus");
                return;
            }
            const auto address = SmallNumber(gpib->primary, 30);
            if (!address)
                reader.Fail(kv.key_node, "GPIB primary address " + Quote(gpib->primary) + " is outside 0 to 30");
            const int pad = static_cast<int>(*address);
            if (auto it = taken.find(pad); it != taken.end())
                reader.Fail(kv.key_node, "GPIB address " + std::to_string(pad) + " is already taken by " +
                                             it->second.first + " (line " + std::to_string(it->second.second) + ")");
            taken[pad] = {name, line};
            std::string file = path;
            if (const yaml::Node* filename = r.Get("filename")) {
                fs::path f = reader.Text(*filename, "filename");
                const yaml::Node* bundled_node = r.Get("bundled");
                const bool bundled = bundled_node && reader.Flag(*bundled_node, "bundled");
                fs::path base =
                    bundled ? fs::path(reader.context().options().bundled_dir) : fs::path(path).parent_path();
                file = f.is_absolute() ? f.lexically_normal().string() : (base / f).lexically_normal().string();
            }
            const ParsedDevice* device = library.Get(file, reader.Text(*device_node, "device"), reader, *device_node);
            if (!device) return;
            if (!device->has_gpib_eom)
                reader.Fail(*device_node,
                            "device " + Quote(device->definition->name) + " has no eom entry for GPIB INSTR");
            bench.instruments.push_back(BenchInstrument{pad, name, device->definition});
        });
    }
}

std::string JoinLines(const std::vector<std::string>& errors, const std::vector<std::string>& warnings) {
    std::string out;
    for (const auto* list : {&errors, &warnings})
        for (const auto& line : *list) out += (out.empty() ? "" : "\n") + line;
    return out;
}

}  // namespace

BenchError::BenchError(std::vector<std::string> errors, std::vector<std::string> warnings)
    : std::runtime_error(JoinLines(errors, warnings)), errors_(std::move(errors)), warnings_(std::move(warnings)) {}

Bench LoadBenchText(std::string_view text, const std::string& path, const BenchLoadOptions& options) {
    Context context(options);
    Bench bench;
    bench.path = path;
    try {
        FileReader reader(path, context);
        const auto tree = reader.Parse(text);
        const auto root = tree ? std::optional<yaml::Node>(tree->root()) : std::nullopt;
        if (!root) {
        } else if (root->IsNull()) {
            context.Error(reader.Where(1) + "the file is empty: a bench needs spec, devices and resources");
        } else if (!root->IsMap()) {
            context.Error(reader.Where(*root) + "the file must be a mapping with spec, devices and resources");
        } else {
            FileReader::Try([&] {
                const MapView top = reader.Map(*root, "the file", kTopKeys, Unknown::Warn);
                FileReader::Try([&] { CheckVersion(reader, *root, top, bench); });
                DeviceLibrary library;
                library.Add(path, reader, top);
                if (const yaml::Node* resources = top.Get("resources"))
                    FileReader::Try([&] { LoadResources(reader, *resources, library, bench); });
                if (bench.instruments.empty() && !context.has_errors()) {
                    const yaml::Node* at = top.Get("resources");
                    context.Error((at ? reader.Where(*at) : reader.Where(1)) +
                                  "the bench has no instruments: no device is bound to a GPIB resource of board 0 "
                                  "(resources: {GPIB::PAD::INSTR: {device: NAME}})");
                }
            });
        }
    } catch (const LoadStopped&) {
    }
    if (context.has_errors()) {
        // The notes say why resources were skipped, which may be why a bench is empty.
        for (const auto& note : bench.notes) context.warnings().push_back(path + ": note: " + note);
        throw BenchError(std::move(context.errors()), std::move(context.warnings()));
    }
    bench.warnings = std::move(context.warnings());
    return bench;
}

Bench LoadBench(const std::string& path, const BenchLoadOptions& options) {
    std::string problem;
    const auto text = ReadBenchFile(path, &problem);
    if (!text) throw BenchError(path + ":1: the bench " + problem);
    return LoadBenchText(*text, path, options);
}

}  // namespace gpsim
