// The device definitions of a bench, read through the key tables of
// bench_schema.h: each part of a device, its checks, and their messages.
#include "bench_schema.h"

#include <algorithm>
#include <map>
#include <set>

#include "bench_reader.h"
#include "random_source.h"

namespace gpsim {

namespace {

const std::map<std::string, BlockWaveform::SampleType, std::less<>> kSampleTypes = {
    {"int8", BlockWaveform::SampleType::Int8},      {"uint8", BlockWaveform::SampleType::Uint8},
    {"int16", BlockWaveform::SampleType::Int16},    {"uint16", BlockWaveform::SampleType::Uint16},
    {"int32", BlockWaveform::SampleType::Int32},    {"float32", BlockWaveform::SampleType::Float32},
    {"float64", BlockWaveform::SampleType::Float64}};
const std::map<std::string, BlockWaveform::Shape, std::less<>> kShapes = {
    {"sine", BlockWaveform::Shape::Sine},         {"square", BlockWaveform::Shape::Square},
    {"triangle", BlockWaveform::Shape::Triangle}, {"sawtooth", BlockWaveform::Shape::Sawtooth},
    {"noise", BlockWaveform::Shape::Noise},       {"constant", BlockWaveform::Shape::Constant}};

const Schema<BlockWaveform> kBlockSchema = {
    {"samples",
     [](const FileReader& r, const yaml::Node& v, BlockWaveform& w) {
         Value s = r.ScalarValue(v, "samples");
         if (auto* i = std::get_if<int64_t>(&s)) {
             if (*i < 0 || *i > 10'000'000) r.Fail(v, "samples must be from 0 to 10000000");
             w.samples = static_cast<int>(*i);
         } else if (auto* name = std::get_if<std::string>(&s)) {
             w.samples_property = *name;
         } else {
             r.Fail(v, "samples must be a count or the name of a property");
         }
     }},
    {"type",
     [](const FileReader& r, const yaml::Node& v, BlockWaveform& w) {
         auto it = kSampleTypes.find(r.Text(v, "type"));
         if (it == kSampleTypes.end())
             r.Fail(v, "block type must be int8, uint8, int16, uint16, int32, float32 or float64");
         w.sample_type = it->second;
     }},
    {"shape",
     [](const FileReader& r, const yaml::Node& v, BlockWaveform& w) {
         auto it = kShapes.find(r.Text(v, "shape"));
         if (it == kShapes.end()) r.Fail(v, "shape must be sine, square, triangle, sawtooth, noise or constant");
         w.shape = it->second;
     }},
    {"amplitude",
     [](const FileReader& r, const yaml::Node& v, BlockWaveform& w) { w.amplitude = r.Number(v, "amplitude"); }},
    {"offset", [](const FileReader& r, const yaml::Node& v, BlockWaveform& w) { w.offset = r.Number(v, "offset"); }},
    {"periods", [](const FileReader& r, const yaml::Node& v, BlockWaveform& w) { w.periods = r.Number(v, "periods"); }},
    {"noise", [](const FileReader& r, const yaml::Node& v, BlockWaveform& w) { w.noise = r.Number(v, "noise"); }},
};

// The messages a trigger or a clear runs: one text or a list of them.
void ReadRuns(const FileReader& r, const yaml::Node& list, std::vector<std::string>& out) {
    if (list.IsScalar()) {
        out.push_back(ExpandBytesForms(r.Text(list, "run")));
        return;
    }
    for (const auto& m : r.Items(list, "run")) out.push_back(ExpandBytesForms(r.Text(m, "a message")));
}

const Schema<GpibBehaviour> kTriggerSchema = {
    {"run", [](const FileReader& r, const yaml::Node& v, GpibBehaviour& g) { ReadRuns(r, v, g.trigger_run); }},
    {"delay_ms",
     [](const FileReader& r, const yaml::Node& v, GpibBehaviour& g) { g.trigger_delay_ms = r.Delay(v, "delay_ms"); }},
};
const Schema<GpibBehaviour> kClearSchema = {
    {"run", [](const FileReader& r, const yaml::Node& v, GpibBehaviour& g) { ReadRuns(r, v, g.clear_run); }},
};
const Schema<GpibBehaviour> kGpibSchema = {
    {"idn", [](const FileReader& r, const yaml::Node& v, GpibBehaviour& g) { g.idn = r.Text(v, "idn"); }},
    {"eoi", [](const FileReader& r, const yaml::Node& v, GpibBehaviour& g) { g.eoi = r.Flag(v, "eoi"); }},
    {"silent", [](const FileReader& r, const yaml::Node& v, GpibBehaviour& g) { g.silent = r.Flag(v, "silent"); }},
    {"common_commands", [](const FileReader& r, const yaml::Node& v,
                           GpibBehaviour& g) { g.common_commands = r.Flag(v, "common_commands"); }},
    {"response_delay_ms", [](const FileReader& r, const yaml::Node& v,
                             GpibBehaviour& g) { g.response_delay_ms = r.Delay(v, "response_delay_ms"); }},
    {"trigger", [](const FileReader& r, const yaml::Node& v,
                   GpibBehaviour& g) { r.ReadMap(v, "trigger", kTriggerSchema, Unknown::Refuse, g); }},
    {"clear", [](const FileReader& r, const yaml::Node& v,
                 GpibBehaviour& g) { r.ReadMap(v, "clear", kClearSchema, Unknown::Refuse, g); }},
};

template <class Target>
void AddKeys(std::set<std::string_view>& all, const Schema<Target>& schema) {
    for (const auto& rule : schema) all.insert(rule.key);
}

}  // namespace

std::vector<std::string_view> AllBenchKeys() {
    std::set<std::string_view> all;
    for (const Keys* keys :
         {&kTopKeys, &kDeviceKeys, &kInterfaceKeys, &kQrKeys, &kErrorKeys, &kResponseKeys, &kRegisterKeys, &kQueueKeys,
          &kDialogueKeys, &kPropertyKeys, &kSetterKeys, &kSpecsKeys, &kChannelGroupKeys, &kResourceKeys})
        all.insert(keys->begin(), keys->end());
    AddKeys(all, kBlockSchema);
    AddKeys(all, kTriggerSchema);
    AddKeys(all, kClearSchema);
    AddKeys(all, kGpibSchema);
    return {all.begin(), all.end()};
}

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
    BlockWaveform w;
    ReadMap(n, "block", kBlockSchema, Unknown::Refuse, w);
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

static std::string ReplaceChannel(std::string s, const std::string& id) {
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
    ReadMap(n, "gpib", kGpibSchema, Unknown::Refuse, d.gpib);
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

}  // namespace gpsim
