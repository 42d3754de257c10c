/*
 * Reads a bench file and builds the list of GPIB instruments it describes. LoadBench loads the
 * YAML, checks the spec version and parses the file's own devices into a DeviceLibrary, then goes
 * through the resources, binding each GPIB address to a device from this file or another one.
 * FileReader turns YAML nodes into definitions and raises a BenchError with file and line at the
 * first problem, so a Bench is returned whole or not at all. Resources that do not fit this bus
 * are left out, some with a note.
 */
#include "bench_loader.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <regex>

namespace gpsim {

namespace {

namespace fs = std::filesystem;

// One YAML file being read: its name for messages, and the devices it holds.
class FileReader {
   public:
    explicit FileReader(std::string path) : path_(std::move(path)) {}

    [[noreturn]] void Fail(const YAML::Node& at, const std::string& problem) const {
        const YAML::Mark m = at.Mark();
        Fail(m.line >= 0 ? m.line + 1 : 1, problem);
    }
    // Every message has the form path:line: problem, with lines counted from 1.
    [[noreturn]] void Fail(int line, const std::string& problem) const {
        throw BenchError(path_ + ":" + std::to_string(line) + ": " + problem);
    }

    YAML::Node Load() {
        try {
            return YAML::LoadFile(path_);
        } catch (const YAML::BadFile&) {
            throw BenchError(path_ + ":1: cannot read the file");
        } catch (const YAML::ParserException& e) {
            Fail(e.mark.line + 1, "YAML syntax: " + e.msg);
        }
    }

    // Takes the scalar as written, quoted or plain, so an unquoted 1.1 or a channel id 1 arrives
    // as the text "1.1" or "1".
    std::string Text(const YAML::Node& n, const std::string& what) const {
        if (!n.IsScalar()) Fail(n, what + " must be a text");
        return n.Scalar();
    }
    // The tag "!" marks a quoted scalar, so 5 is a number here and "5" in quotes is refused.
    double Number(const YAML::Node& n, const std::string& what) const {
        if (n.IsScalar() && n.Tag() != "!")
            if (auto v = AsNumber(ValueFromScalar(n.Scalar()))) return *v;
        Fail(n, what + " must be a number");
    }
    // Quoting makes no difference here, unlike in Number, and yes and no are accepted as well.
    bool Flag(const YAML::Node& n, const std::string& what) const {
        if (n.IsScalar()) {
            const std::string s = n.Scalar();
            if (s == "true" || s == "True" || s == "yes") return true;
            if (s == "false" || s == "False" || s == "no") return false;
        }
        Fail(n, what + " must be true or false");
    }
    // A scalar typed as Python's YAML loader types it: quoted is a text.
    Value ScalarValue(const YAML::Node& n, const std::string& what) const {
        if (!n.IsScalar()) Fail(n, what + " must be a single value");
        // The quoted case must come before the others, so that "true" or "12" in quotes stays
        // text. Plain true and false become the integers 1 and 0, as there is no separate boolean
        // value here.
        if (n.Tag() == "!") return n.Scalar();
        const std::string s = n.Scalar();
        if (s == "true" || s == "True") return int64_t{1};
        if (s == "false" || s == "False") return int64_t{0};
        return ValueFromScalar(s);
    }
    void RequireMap(const YAML::Node& n, const std::string& what) const {
        if (!n.IsMap()) Fail(n, what + " must be a mapping");
    }
    void RequireList(const YAML::Node& n, const std::string& what) const {
        if (!n.IsSequence()) Fail(n, what + " must be a list");
    }

    // Sets *has_gpib_eom to tell whether the device has terminators for GPIB INSTR; LoadBench
    // refuses to bind one that has none.
    DeviceDefinition ParseDevice(const std::string& name, const YAML::Node& node, bool* has_gpib_eom) const;

    const std::string& path() const { return path_; }

   private:
    void ParseEom(DeviceDefinition& d, const YAML::Node& eom, bool* has_gpib_eom) const;
    void ParseError(DeviceDefinition& d, const YAML::Node& error) const;
    Dialogue ParseDialogue(const YAML::Node& n) const;
    BlockDefinition ParseBlock(const YAML::Node& n) const;
    Property ParseProperty(const std::string& name, const YAML::Node& n, const std::string& channel_id) const;
    void ParseGpib(DeviceDefinition& d, const YAML::Node& n) const;
    // An absent key, an explicit null and the word null_response all mean that nothing is
    // answered. The test for absence comes first because yaml-cpp throws when a missing node is
    // asked for its type.
    std::optional<std::string> OptionalResponse(const YAML::Node& n, const std::string& what) const {
        if (!n || n.IsNull()) return std::nullopt;
        std::string s = Text(n, what);
        if (s == "null_response") return std::nullopt;
        return ExpandBytesForms(s);
    }
    // value_fields is true only for getter responses, which are the ones compiled with a property
    // behind them; dialogues and blocks pass false.
    ResponseTemplate Template(const YAML::Node& n, bool value_fields, const std::string& what) const {
        return ResponseTemplate::Compile(Text(n, what), value_fields);
    }

    std::string path_;
};

// Entries for other interfaces are passed over without being checked, and has_gpib_eom then stays
// false. Both terminators are needed as soon as the GPIB INSTR entry is there.
void FileReader::ParseEom(DeviceDefinition& d, const YAML::Node& eom, bool* has_gpib_eom) const {
    RequireMap(eom, "eom");
    for (const auto& entry : eom) {
        if (entry.first.Scalar() != "GPIB INSTR") continue;
        RequireMap(entry.second, "eom of GPIB INSTR");
        if (!entry.second["q"] || !entry.second["r"]) Fail(entry.second, "eom of GPIB INSTR needs both q and r");
        d.query_terminator = Text(entry.second["q"], "eom q");
        d.response_terminator = Text(entry.second["r"], "eom r");
        *has_gpib_eom = true;
    }
}

// The short form, a single scalar, sets only the response to command errors. The long form is a
// map whose three parts (response, status_register, error_queue) are each optional.
void FileReader::ParseError(DeviceDefinition& d, const YAML::Node& error) const {
    if (error.IsScalar()) {
        d.error.command_error_response = OptionalResponse(error, "error");
        return;
    }
    RequireMap(error, "error");
    if (const auto response = error["response"]) {
        RequireMap(response, "error response");
        d.error.command_error_response = OptionalResponse(response["command_error"], "command_error");
        d.error.query_error_response = OptionalResponse(response["query_error"], "query_error");
    }
    if (const auto regs = error["status_register"]) {
        RequireList(regs, "status_register");
        for (const auto& r : regs) {
            RequireMap(r, "a status register");
            if (!r["q"]) Fail(r, "a status register needs its query q");
            StatusRegisterDefinition s;
            s.query = ExpandBytesForms(Text(r["q"], "q"));
            // A missing key gives 0, that is no bit. The range is tested before the cast because
            // converting a negative or too large double to unsigned is undefined; the last
            // comparison refuses fractions, as 2.5 would become 2.
            auto bits = [&](const char* key) -> unsigned {
                if (!r[key]) return 0;
                double v = Number(r[key], key);
                if (v < 0 || v > 0xFFFF || v != static_cast<unsigned>(v)) Fail(r[key], std::string(key) + " must be a bit value from 0 to 65535");
                return static_cast<unsigned>(v);
            };
            s.command_error = bits("command_error");
            s.query_error = bits("query_error");
            // Set only when written, so that otherwise the definition keeps its own initial value.
            if (r["execution_error"]) s.execution_error = bits("execution_error");
            d.error.status_registers.push_back(s);
        }
    }
    if (const auto queues = error["error_queue"]) {
        RequireList(queues, "error_queue");
        for (const auto& q : queues) {
            RequireMap(q, "an error queue");
            if (!q["q"]) Fail(q, "an error queue needs its query q");
            ErrorQueueDefinition e;
            e.query = ExpandBytesForms(Text(q["q"], "q"));
            // Each text left out keeps the initial value that ErrorQueueDefinition gives it.
            if (q["default"]) e.default_text = ExpandBytesForms(Text(q["default"], "default"));
            if (q["command_error"]) e.command_error = ExpandBytesForms(Text(q["command_error"], "command_error"));
            if (q["query_error"]) e.query_error = ExpandBytesForms(Text(q["query_error"], "query_error"));
            if (q["execution_error"]) e.execution_error = ExpandBytesForms(Text(q["execution_error"], "execution_error"));
            d.error.error_queues.push_back(e);
        }
    }
}

// A scalar is a text template and a map describes a generated waveform, so exactly one of text and
// waveform is set. Keys left out keep the defaults of BlockWaveform.
BlockDefinition FileReader::ParseBlock(const YAML::Node& n) const {
    BlockDefinition b;
    if (n.IsScalar()) {
        b.text = Template(n, false, "block");
        return b;
    }
    RequireMap(n, "block");
    BlockWaveform w;
    static const std::map<std::string, BlockWaveform::SampleType> kTypes = {
        {"int8", BlockWaveform::SampleType::Int8},       {"uint8", BlockWaveform::SampleType::Uint8},
        {"int16", BlockWaveform::SampleType::Int16},     {"uint16", BlockWaveform::SampleType::Uint16},
        {"int32", BlockWaveform::SampleType::Int32},     {"float32", BlockWaveform::SampleType::Float32},
        {"float64", BlockWaveform::SampleType::Float64}};
    static const std::map<std::string, BlockWaveform::Shape> kShapes = {
        {"sine", BlockWaveform::Shape::Sine},         {"square", BlockWaveform::Shape::Square},
        {"triangle", BlockWaveform::Shape::Triangle}, {"sawtooth", BlockWaveform::Shape::Sawtooth},
        {"noise", BlockWaveform::Shape::Noise},       {"constant", BlockWaveform::Shape::Constant}};
    for (const auto& kv : n) {
        const std::string key = kv.first.Scalar();
        const YAML::Node& v = kv.second;
        if (key == "samples") {
            // An integer is a fixed count, while any text names the property that holds the count.
            // A quoted "100" is therefore a property name, and 1.5 is neither and fails.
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
        } else {
            // A misspelt key stops the load here instead of silently leaving a default in force.
            Fail(kv.first, "unknown block key '" + key + "'");
        }
    }
    b.waveform = w;
    return b;
}

// A dialogue may have no answer at all: r absent, null or null_response leaves the response unset,
// and a block may then stand beside it.
Dialogue FileReader::ParseDialogue(const YAML::Node& n) const {
    RequireMap(n, "a dialogue");
    if (!n["q"]) Fail(n, "a dialogue needs its query q");
    Dialogue d;
    d.query = ExpandBytesForms(Text(n["q"], "q"));
    if (n["r"] && !n["r"].IsNull() && Text(n["r"], "r") != "null_response") d.response = Template(n["r"], false, "r");
    if (n["block"]) {
        // Looks at the compiled response and not at the key, so r: null_response together with a
        // block is accepted.
        if (d.response) Fail(n["block"], "a dialogue has either r or block, not both");
        d.block = ParseBlock(n["block"]);
    }
    if (n["delay_ms"]) {
        d.delay_ms = Number(n["delay_ms"], "delay_ms");
        if (d.delay_ms < 0) Fail(n["delay_ms"], "delay_ms must not be negative");
    }
    return d;
}

// Puts the channel id in place of each {ch_id}, which is 7 characters long. Properties outside a
// channel pass an empty id and keep their text as it is.
std::string ReplaceChannel(std::string s, const std::string& id) {
    if (id.empty()) return s;
    for (size_t at; (at = s.find("{ch_id}")) != std::string::npos;) s.replace(at, 7, id);
    return s;
}

// Called once for a plain property and once per channel id for one in a channel group. The type is
// settled first, from the default or from specs, because the valid values and the default are then
// converted to it.
Property FileReader::ParseProperty(const std::string& name, const YAML::Node& n, const std::string& channel_id) const {
    RequireMap(n, "property '" + name + "'");
    Property p;
    // The id makes the name unique within the device: voltage in channel 1 becomes voltage@1.
    p.name = channel_id.empty() ? name : name + "@" + channel_id;
    if (!n["default"]) Fail(n, "property '" + name + "' needs a default");
    Value def = ScalarValue(n["default"], "default");
    // Only a first guess from how the default is written; a type in specs replaces it. With
    // default 5 and type float, the property is a float.
    p.type = TypeOf(def);
    if (const auto specs = n["specs"]) {
        RequireMap(specs, "specs");
        if (specs["type"]) {
            auto t = ParseTypeName(Text(specs["type"], "type"));
            if (!t) Fail(specs["type"], "type must be float, int or str");
            p.type = *t;
        }
        if (specs["min"]) p.min = Number(specs["min"], "min");
        if (specs["max"]) p.max = Number(specs["max"], "max");
        if (p.min && p.max && *p.min > *p.max) Fail(specs, "min is above max");
        if (const auto valid = specs["valid"]) {
            RequireList(valid, "valid");
            for (const auto& v : valid) {
                // Converted to the final type, so that valid values and the property's value are
                // of one kind. This needs the type from specs to have been read already.
                auto c = ConvertTo(ScalarValue(v, "a valid value"), p.type);
                if (!c) Fail(v, std::string("valid value is not of type ") + TypeName(p.type));
                p.valid.push_back(*c);
            }
        }
    }
    // Converted only now, since specs may have changed the type after the default was read.
    auto converted = ConvertTo(def, p.type);
    if (!converted) Fail(n["default"], std::string("default is not of type ") + TypeName(p.type));
    p.default_value = *converted;
    if (const auto g = n["getter"]) {
        RequireMap(g, "getter");
        if (!g["q"]) Fail(g, "a getter needs its query q");
        // The channel id goes in before the byte forms are expanded, so it can also stand within
        // one.
        p.getter_query = ExpandBytesForms(ReplaceChannel(Text(g["q"], "q"), channel_id));
        if (g["r"] && !g["r"].IsNull()) p.getter_response = Template(g["r"], true, "r");
    }
    if (const auto s = n["setter"]) {
        RequireMap(s, "setter");
        if (!s["q"]) Fail(s, "a setter needs its pattern q");
        std::string problem;
        // Compile reports a bad pattern by returning nothing and filling in problem, which is then
        // raised at the line of q.
        p.setter = SetterPattern::Compile(ReplaceChannel(Text(s["q"], "q"), channel_id), &problem);
        if (!p.setter) Fail(s["q"], problem);
        p.setter_response = OptionalResponse(s["r"], "r");
        p.setter_error = OptionalResponse(s["e"], "e");
    }
    return p;
}

// Reads the behaviour that belongs to the bus and not to single messages. Unknown keys are refused
// at both levels, whereas the other parts of a device pass over keys they do not know.
void FileReader::ParseGpib(DeviceDefinition& d, const YAML::Node& n) const {
    RequireMap(n, "gpib");
    GpibBehaviour& g = d.gpib;
    // A single message may be written without a list: run: "*RST" equals a list of one. Messages
    // are appended in file order.
    auto runs = [&](const YAML::Node& list, std::vector<std::string>& out) {
        if (list.IsScalar()) {
            out.push_back(ExpandBytesForms(list.Scalar()));
            return;
        }
        RequireList(list, "run");
        for (const auto& m : list) out.push_back(ExpandBytesForms(Text(m, "a message")));
    };
    for (const auto& kv : n) {
        const std::string key = kv.first.Scalar();
        const YAML::Node& v = kv.second;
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
            if (g.response_delay_ms < 0) Fail(v, "response_delay_ms must not be negative");
        } else if (key == "trigger" || key == "clear") {
            RequireMap(v, key);
            for (const auto& t : v) {
                const std::string k = t.first.Scalar();
                if (k == "run") {
                    // trigger and clear share this loop and differ only in where the messages go
                    // and in delay_ms, which only trigger accepts; under clear it is an unknown
                    // key.
                    runs(t.second, key == "trigger" ? g.trigger_run : g.clear_run);
                } else if (k == "delay_ms" && key == "trigger") {
                    g.trigger_delay_ms = Number(t.second, k);
                    if (g.trigger_delay_ms < 0) Fail(t.second, "delay_ms must not be negative");
                } else {
                    Fail(t.first, "unknown " + key + " key '" + k + "'");
                }
            }
        } else {
            Fail(kv.first, "unknown gpib key '" + key + "' (idn, eoi, silent, common_commands, response_delay_ms, trigger, clear)");
        }
    }
}

// Each section is optional, and a device with none of them is still a definition. Errors name this
// reader's file, so a device must be parsed by the reader of the file it stands in.
DeviceDefinition FileReader::ParseDevice(const std::string& name, const YAML::Node& node, bool* has_gpib_eom) const {
    RequireMap(node, "device '" + name + "'");
    DeviceDefinition d;
    d.name = name;
    *has_gpib_eom = false;
    if (const auto eom = node["eom"]) ParseEom(d, eom, has_gpib_eom);
    if (const auto error = node["error"]) ParseError(d, error);
    if (const auto dialogues = node["dialogues"]) {
        RequireList(dialogues, "dialogues");
        for (const auto& dl : dialogues) d.dialogues.push_back(ParseDialogue(dl));
    }
    if (const auto props = node["properties"]) {
        RequireMap(props, "properties");
        for (const auto& kv : props) d.properties.push_back(ParseProperty(kv.first.Scalar(), kv.second, ""));
    }
    if (const auto channels = node["channels"]) {
        RequireMap(channels, "channels");
        for (const auto& group : channels) {
            RequireMap(group.second, "channel group '" + group.first.Scalar() + "'");
            const auto ids = group.second["ids"];
            if (!ids) Fail(group.second, "a channel group needs its ids");
            RequireList(ids, "ids");
            const auto props = group.second["properties"];
            if (!props) continue;
            RequireMap(props, "properties");
            // Every id gets its own copy of each property. Ids 1 and 2 with voltage and current
            // give voltage@1, current@1, voltage@2 and current@2, in that order; an empty list of
            // ids gives none.
            for (const auto& id : ids) {
                const std::string ch = Text(id, "a channel id");
                for (const auto& kv : props) d.properties.push_back(ParseProperty(kv.first.Scalar(), kv.second, ch));
            }
        }
    }
    if (const auto gpib = node["gpib"]) ParseGpib(d, gpib);
    return d;
}

// The definition is shared, so instruments bound to the same device point to one object, which
// outlives the library.
struct ParsedDevice {
    std::shared_ptr<const DeviceDefinition> definition;
    bool has_gpib_eom = false;
    int line = 0;
};

// The devices of one file, read once however many resources bind them.
class DeviceLibrary {
   public:
    // from and at are the place that asks for the device, so a missing one is reported at the
    // resource and not in the device's file. The reference stays good while the library lives, as
    // adding to a std::map moves no entries.
    const ParsedDevice& Get(const std::string& path, const std::string& name, const FileReader& from, const YAML::Node& at) {
        auto& devices = Devices(path, from, at);
        auto it = devices.find(name);
        if (it == devices.end()) from.Fail(at, "no device '" + name + "' in " + path);
        return it->second;
    }
    void Add(const std::string& path, FileReader& reader, const YAML::Node& root) {
        // Creates the file's entry even when it has no devices, so that it counts as read and is
        // not loaded again. A later lookup then fails with a message about the device.
        auto& devices = files_[path];
        const auto node = root["devices"];
        if (!node) return;
        reader.RequireMap(node, "devices");
        for (const auto& kv : node) {
            ParsedDevice p;
            DeviceDefinition d = reader.ParseDevice(kv.first.Scalar(), kv.second, &p.has_gpib_eom);
            p.definition = std::make_shared<const DeviceDefinition>(std::move(d));
            p.line = kv.first.Mark().line + 1;
            // If a name stands twice in the file, the later entry replaces the earlier one.
            devices[kv.first.Scalar()] = std::move(p);
        }
    }

   private:
    // Loads a file on first use and answers from files_ afterwards. A file that does not exist is
    // blamed on the resource that names it, while faults inside it are reported by its own reader
    // with its own path.
    std::map<std::string, ParsedDevice>& Devices(const std::string& path, const FileReader& from, const YAML::Node& at) {
        auto it = files_.find(path);
        if (it != files_.end()) return it->second;
        if (!fs::exists(path)) from.Fail(at, "device file " + path + " does not exist");
        FileReader reader(path);
        YAML::Node root = reader.Load();
        reader.RequireMap(root, "the file");
        Add(path, reader, root);
        return files_[path];
    }
    // First by file path as given, then by device name. Two spellings of one path count as two
    // files, which is why LoadBench normalizes relative ones.
    std::map<std::string, std::map<std::string, ParsedDevice>> files_;
};

// Read as text, so 1.1 and "1.1" are the same, and 1 is taken as 1.0.
std::string CheckVersion(const FileReader& reader, const YAML::Node& root) {
    const auto spec = root["spec"];
    if (!spec) reader.Fail(root, "the file needs a top-level spec version, like spec: \"1.1\"");
    std::string v = reader.Text(spec, "spec");
    if (v == "1") v = "1.0";
    if (v != "1.0" && v != "1.1") reader.Fail(spec, "unsupported spec version " + v + " (1.0 and 1.1 are known)");
    return v;
}

}  // namespace

// The order of checks decides what happens to a resource: names of another form are ignored, other
// boards and secondary addresses are skipped with a note, and only then do a bad or taken address
// and an unusable device stop the load.
Bench LoadBench(const std::string& path, const BenchLoadOptions& options) {
    FileReader reader(path);
    YAML::Node root = reader.Load();
    if (!root.IsMap()) reader.Fail(root, "the file must be a mapping with spec, devices and resources");
    Bench bench;
    bench.path = path;
    bench.version = CheckVersion(reader, root);

    DeviceLibrary library;
    // Done before the resources are read, so that those without a filename find their device
    // already in the library under this same path.
    library.Add(path, reader, root);

    const auto resources = root["resources"];
    // A file without resources is a valid bench with no instruments.
    if (!resources) return bench;
    reader.RequireMap(resources, "resources");
    // Group 1 is the board, which may be empty, group 2 the primary address, and group 3 is
    // matched only with a secondary address. GPIB::9::INSTR gives "" and "9"; GPIB0::12::7::INSTR
    // also matches group 3 and is skipped below.
    static const std::regex gpib_resource(R"(GPIB([0-9]*)::([0-9]+)(::([0-9]+))?::INSTR)", std::regex::icase);
    // Address to the name and line of the resource that holds it, for the message about a second
    // one. Skipped resources never enter it.
    std::map<int, std::pair<std::string, int>> taken;
    for (const auto& kv : resources) {
        const std::string name = kv.first.Scalar();
        const int line = kv.first.Mark().line + 1;
        std::smatch m;
        if (!std::regex_match(name, m, gpib_resource)) continue;   // other interfaces: not on this bus
        const YAML::Node& r = kv.second;
        reader.RequireMap(r, "resource " + name);
        if (!r["device"]) reader.Fail(r, "resource " + name + " needs its device");
        if (!m[1].str().empty() && std::stoi(m[1].str()) != 0) {
            bench.notes.push_back(name + " skipped: the card is board 0");
            continue;
        }
        if (m[3].matched) {
            bench.notes.push_back(name + " skipped: secondary addresses are not on this bus");
            continue;
        }
        // More than three digits become 999 without conversion, so that std::stoi cannot overflow;
        // the next line then refuses them, like 31, with the text as written.
        const int address = m[2].str().size() > 3 ? 999 : std::stoi(m[2].str());
        if (address > 30) reader.Fail(kv.first, "GPIB primary address " + m[2].str() + " is outside 0 to 30");
        if (auto it = taken.find(address); it != taken.end())
            reader.Fail(kv.first, "GPIB address " + std::to_string(address) + " is already taken by " + it->second.first +
                                      " (line " + std::to_string(it->second.second) + ")");
        std::string file = path;
        if (r["filename"]) {
            fs::path f = reader.Text(r["filename"], "filename");
            bool bundled = r["bundled"] && reader.Flag(r["bundled"], "bundled");
            // A relative name starts from the bench file's own folder, or from bundled_dir for
            // bundled files. For /lab/a/bench.yaml, ../dev/psu.yaml gives /lab/dev/psu.yaml; an
            // absolute name is used as it is.
            fs::path base = bundled ? fs::path(options.bundled_dir) : fs::path(path).parent_path();
            file = f.is_absolute() ? f.string() : (base / f).lexically_normal().string();
        }
        const ParsedDevice& device = library.Get(file, reader.Text(r["device"], "device"), reader, r["device"]);
        if (!device.has_gpib_eom)
            reader.Fail(r["device"], "device '" + device.definition->name + "' has no eom entry for GPIB INSTR");
        // Taken only after every check has passed, together with the entry in the bench.
        taken[address] = {name, line};
        bench.instruments.push_back(BenchInstrument{address, name, device.definition});
    }
    return bench;
}

}  // namespace gpsim
