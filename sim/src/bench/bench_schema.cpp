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

// Turns the parsed YAML of one device into a DeviceDefinition. ParseDevice drives the work: it
// hands each section to the parser for that part, which pulls the keys out through a table, then
// converts and checks the values. Maps of the common format land in structs of Field and are
// unpacked by hand, while block, gpib, trigger and clear use tables of lambdas that write straight
// into their target. One QueryOwners per device passes through dialogues, properties and channels,
// so a query claimed in one is known in the others. Code after a Fail relies on control not coming
// back, since it often dereferences what was just checked.
const std::map<std::string, BlockWaveform::SampleType, std::less<>> kSampleTypes = {
    {"int8", BlockWaveform::SampleType::Int8},      {"uint8", BlockWaveform::SampleType::Uint8},
    {"int16", BlockWaveform::SampleType::Int16},    {"uint16", BlockWaveform::SampleType::Uint16},
    {"int32", BlockWaveform::SampleType::Int32},    {"float32", BlockWaveform::SampleType::Float32},
    {"float64", BlockWaveform::SampleType::Float64}};
// The rules for type and shape spell out the accepted names in their error messages, so a name
// added to either map has to be added to its message too.
const std::map<std::string, BlockWaveform::Shape, std::less<>> kShapes = {
    {"sine", BlockWaveform::Shape::Sine},         {"square", BlockWaveform::Shape::Square},
    {"triangle", BlockWaveform::Shape::Triangle}, {"sawtooth", BlockWaveform::Shape::Sawtooth},
    {"noise", BlockWaveform::Shape::Noise},       {"constant", BlockWaveform::Shape::Constant}};

// Each rule writes one member of the waveform, so a key left out keeps the default from
// BlockWaveform, for example 100 samples of an int16 sine.
const Schema<BlockWaveform> kBlockSchema = {
    {"samples",
     [](const FileReader& r, const yaml::Node& v, BlockWaveform& w) {
         Value s = r.ScalarValue(v, "samples");
         if (auto* i = std::get_if<int64_t>(&s)) {
             // The range is tested on the 64-bit value, before the cast, so the narrowing to int
             // cannot lose anything. Both ends are accepted: 0 and 10000000 pass, 10000001 fails.
             if (*i < 0 || *i > 10'000'000) r.Fail(v, "samples must be from 0 to 10000000");
             w.samples = static_cast<int>(*i);
         } else if (auto* name = std::get_if<std::string>(&s)) {
             // Only the name is kept here. The count in samples stays at its default, which
             // matters only while samples_property is empty.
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
    // A lone text counts as a list of one message. Both forms append to out, and both expand BYTES
    // forms, so the stored messages are the same whichever way they were written.
    if (list.IsScalar()) {
        out.push_back(ExpandBytesForms(r.Text(list, "run")));
        return;
    }
    for (const auto& m : r.Items(list, "run")) out.push_back(ExpandBytesForms(r.Text(m, "a message")));
}

// The trigger and clear tables fill the same GpibBehaviour as the gpib table, each through its own
// prefixed members, so the nested maps need no struct of their own.
const Schema<GpibBehaviour> kTriggerSchema = {
    {"run", [](const FileReader& r, const yaml::Node& v, GpibBehaviour& g) { ReadRuns(r, v, g.trigger_run); }},
    {"delay_ms",
     [](const FileReader& r, const yaml::Node& v, GpibBehaviour& g) { g.trigger_delay_ms = r.Delay(v, "delay_ms"); }},
};
const Schema<GpibBehaviour> kClearSchema = {
    {"run", [](const FileReader& r, const yaml::Node& v, GpibBehaviour& g) { ReadRuns(r, v, g.clear_run); }},
};
// The rules for trigger and clear pass the outer object on to a nested ReadMap, so those two
// tables have to be declared above this one.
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

// The keys of a table of rules or of fields.
template <class Table>
void AddKeys(std::set<std::string_view>& all, const Table& table) {
    // The set holds views, not copies of the text; they stay valid after the set is gone because
    // the tables live as long as the program.
    for (const auto& entry : table) all.insert(entry.key);
}

}  // namespace

// The set merges keys that several tables share, such as q, and returns them sorted. Keys without
// a member, such as can_select, are included too. A new table must be added to this list by hand,
// or its keys will be absent from the result.
std::vector<std::string_view> AllBenchKeys() {
    std::set<std::string_view> all;
    AddKeys(all, kTopFields);
    AddKeys(all, kResourceFields);
    AddKeys(all, kDeviceFields);
    AddKeys(all, kEomFields);
    AddKeys(all, kQrFields);
    AddKeys(all, kErrorFields);
    AddKeys(all, kResponseFields);
    AddKeys(all, kRegisterFields);
    AddKeys(all, kQueueFields);
    AddKeys(all, kDialogueFields);
    AddKeys(all, kPropertyFields);
    AddKeys(all, kSetterFields);
    AddKeys(all, kSpecsFields);
    AddKeys(all, kChannelGroupFields);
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
    // Only a reference to the reader is kept, so this object must not outlive it. ParseDevice
    // makes a new one for each device, which lets two devices define the same query.
    explicit QueryOwners(const FileReader& reader) : reader_(reader) {}
    void Claim(const std::string& query, const yaml::Node& at, const std::string& what) {
        const int line = at.Line();
        // try_emplace leaves an existing entry alone, so on a duplicate the iterator points at the
        // first owner. A third definition is therefore also reported against the first, not the
        // second.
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

// The flag is set as the last step, so it stays as the caller left it when there is no GPIB INSTR
// entry or when a check fails. Without that entry the terminators keep their newline defaults.
void FileReader::ParseEom(DeviceDefinition& d, const yaml::Node& eom, bool* has_gpib_eom) const {
    const Field gpib = Read(eom, "eom", kEomFields, Unknown::Warn).gpib_instr;
    if (!gpib) return;
    // The binding goes by position: it depends on QrFields declaring q before r.
    const auto [q, r] = Read(*gpib, "eom of GPIB INSTR", kQrFields, Unknown::Warn);
    if (!q || !r) Fail(*gpib, "eom of GPIB INSTR needs both q and r");
    d.query_terminator = Text(*q, "eom q");
    d.response_terminator = Text(*r, "eom r");
    *has_gpib_eom = true;
}

void FileReader::ParseError(DeviceDefinition& d, const yaml::Node& error) const {
    // The short form, a single text, sets the command error response only; the query error
    // response stays none.
    if (error.IsScalar()) {
        d.error.command_error_response = OptionalResponse(error, "error");
        return;
    }
    const ErrorFields e = Read(error, "error", kErrorFields, Unknown::Warn);
    if (e.response) {
        Try([&] {
            const ResponseFields r = Read(*e.response, "error response", kResponseFields, Unknown::Warn);
            d.error.command_error_response = OptionalResponse(r.command_error, "command_error");
            d.error.query_error_response = OptionalResponse(r.query_error, "query_error");
        });
    }
    if (e.status_register) {
        for (const auto& node : Items(*e.status_register, "status_register")) {
            // Each register is built in a local and pushed at the end of its own Try, so a Fail
            // midway leaves no half-filled entry in the list. The error queues below work the same
            // way.
            Try([&] {
                const RegisterFields r = Read(node, "a status register", kRegisterFields, Unknown::Warn);
                if (!r.q) Fail(node, "a status register needs its query q");
                StatusRegisterDefinition s;
                s.query = ExpandBytesForms(Text(*r.q, "q"));
                auto bits = [&](const Field& v, const char* key) -> unsigned {
                    // A missing key means that this kind of error sets no bits.
                    if (!v) return 0;
                    const double n = Number(*v, key);
                    // The range test comes first because casting a double outside the range of
                    // unsigned is undefined, and its negated form also rejects NaN. The second
                    // test rejects fractions: 32 passes, while 32.5 casts to 32, differs from it
                    // and fails, and 65536 fails on range.
                    if (!(n >= 0 && n <= 0xFFFF) || n != static_cast<unsigned>(n))
                        Fail(*v, std::string(key) + " must be a bit value from 0 to 65535");
                    return static_cast<unsigned>(n);
                };
                s.command_error = bits(r.command_error, "command_error");
                s.query_error = bits(r.query_error, "query_error");
                // Assigned only when the key is present, because none and 0 differ: none falls
                // back to the command_error bits, while an explicit 0 sets no bits.
                if (r.execution_error) s.execution_error = bits(r.execution_error, "execution_error");
                d.error.status_registers.push_back(s);
            });
        }
    }
    if (e.error_queue) {
        for (const auto& node : Items(*e.error_queue, "error_queue")) {
            Try([&] {
                const QueueFields q = Read(node, "an error queue", kQueueFields, Unknown::Warn);
                if (!q.q) Fail(node, "an error queue needs its query q");
                ErrorQueueDefinition eq;
                auto text = [&](const Field& v, const char* key) -> std::optional<std::string> {
                    if (!v) return std::nullopt;
                    return ExpandBytesForms(Text(*v, key));
                };
                // The result can be dereferenced because q was checked above, and the lambda
                // returns none only for a missing key.
                eq.query = *text(q.q, "q");
                // A missing default becomes an empty text, whereas the error texts below stay none
                // so that their fallbacks can still apply.
                eq.default_text = text(q.default_text, "default").value_or("");
                eq.command_error = text(q.command_error, "command_error");
                eq.query_error = text(q.query_error, "query_error");
                eq.execution_error = text(q.execution_error, "execution_error");
                eq.query_interrupted = text(q.query_interrupted, "query_interrupted");
                eq.query_deadlocked = text(q.query_deadlocked, "query_deadlocked");
                d.error.error_queues.push_back(eq);
            });
        }
    }
}

// Exactly one of text and waveform is set in the result: a scalar becomes a text template, and
// anything else is read as a waveform map.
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
    const auto m = Read(n, "a dialogue", kDialogueFields, Unknown::Warn);
    const Field& q = m.q;
    if (!q) Fail(n, "a dialogue needs its query q");
    Dialogue d;
    d.query = ExpandBytesForms(Text(*q, "q"));
    // The claim uses the expanded bytes, so two spellings of the same query count as one. It is
    // made before the rest of the dialogue is read, so a dialogue that fails further down still
    // holds its query.
    queries.Claim(d.query, *q, "a dialogue");
    // A missing r, a null r and the text null_response all leave the response as none.
    if (const Field& r = m.r; r && !r->IsNull() && Text(*r, "r") != "null_response")
        d.response = Template(*r, false, "r");
    if (const Field& block = m.block) {
        // This tests the stored response rather than the key, so a block may stand beside an r
        // that is null or null_response.
        if (d.response) Fail(*block, "a dialogue has either r or block, not both");
        d.block = ParseBlock(*block);
    }
    if (const Field& delay = m.delay_ms) {
        d.delay_ms = Number(*delay, "delay_ms");
        // Written as a negated comparison so that NaN is refused along with negative numbers; 0
        // passes.
        if (!(d.delay_ms >= 0)) Fail(*delay, "delay_ms must not be negative");
    }
    return d;
}

// Puts the channel id in place of each {ch_id}. With id 2, CH{ch_id}:V is found at 2, gives CH and
// then 2, and goes on from 9 to add :V, making CH2:V. The search resumes after the placeholder in
// the source, so an inserted id is never scanned again. An empty id, as for a property outside
// channels, returns the text untouched.
static std::string ReplaceChannel(std::string s, const std::string& id) {
    if (id.empty()) return s;
    std::string out;
    for (size_t from = 0;;) {
        const size_t at = s.find("{ch_id}", from);
        // When no placeholder is left, the count is npos and append takes the whole rest of the
        // text.
        out.append(s, from, at == std::string::npos ? std::string::npos : at - from);
        if (at == std::string::npos) break;
        out += id;
        from = at + 7;
    }
    return out;
}

// Builds one property, or one channel's copy of it. The order matters: the type is settled first,
// then the valid values and the default are converted to it, and the getter comes after that
// because its trial run needs the converted default.
Property FileReader::ParseProperty(const std::string& name, const yaml::Node& n, const std::string& channel_id,
                                   QueryOwners& queries) const {
    const std::string what = "property " + Quote(name);
    const auto m = Read(n, what, kPropertyFields, Unknown::Warn);
    Property p;
    // The channel id becomes part of the name, so property volt of channel 1 is stored as volt@1
    // and the copies stay apart.
    p.name = channel_id.empty() ? name : name + "@" + channel_id;
    const Field& def_node = m.default_value;
    if (!def_node) Fail(n, what + " needs a default");
    Value def = ScalarValue(*def_node, "default");
    // This is only the first choice: a type in the specs replaces it below, so a default written
    // as 1 can still belong to a float property.
    p.type = TypeOf(def);
    if (const Field& specs_node = m.specs) {
        const auto specs = Read(*specs_node, "specs", kSpecsFields, Unknown::Warn);
        if (const Field& t = specs.type) {
            auto type = ParseTypeName(Text(*t, "type"));
            if (!type) Fail(*t, "type must be float, int or str");
            p.type = *type;
        }
        if (const Field& v = specs.min) p.min = Number(*v, "min");
        if (const Field& v = specs.max) p.max = Number(*v, "max");
        // Equal bounds are allowed and leave a single permitted number.
        if (p.min && p.max && *p.min > *p.max) Fail(*specs_node, "min is above max");
        if (const Field& valid = specs.valid) {
            for (const auto& v : Items(*valid, "valid")) {
                // Converted to the final type, so the comparison with the default further down is
                // between values of the same type.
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
        // Numbers only: for a str property min and max are not compared with the default. The
        // bounds are inclusive, so with max 10 a default of 10 passes and 10.5 fails.
        const double number = *AsNumber(p.default_value);
        if ((p.min && number < *p.min) || (p.max && number > *p.max))
            Fail(*def_node, "default " + Describe(p.default_value) + " is outside min/max of its specs");
    }
    // An empty list of valid values means no restriction, so the search is skipped; otherwise
    // none_of would be true and refuse the default.
    if (!p.valid.empty() &&
        std::none_of(p.valid.begin(), p.valid.end(), [&](const Value& v) { return ValuesEqual(v, p.default_value); }))
        Fail(*def_node, "default " + Describe(p.default_value) + " is not one of its valid values");
    if (const Field& g = m.getter) {
        const auto getter = Read(*g, "getter", kQrFields, Unknown::Warn);
        const Field& q = getter.q;
        if (!q) Fail(*g, "a getter needs its query q");
        // The channel id goes in before the claim, so V{ch_id}? becomes V1? and V2? for two
        // channels. A channel getter without the placeholder gives the same query for each id and
        // is reported as defined twice.
        p.getter_query = ExpandBytesForms(ReplaceChannel(Text(*q, "q"), channel_id));
        queries.Claim(*p.getter_query, *q, "the getter of property " + Quote(p.name));
        if (const Field& r = getter.r; r && !r->IsNull()) {
            p.getter_response = Template(*r, true, "r");
            if (p.getter_response->bad_format()) Fail(*r, "getter format: " + p.getter_response->problem());
            // A format that cannot show the property's own type would make
            // every query of it a command error.
            RandomSource probe(0);
            // A trial expansion with the default value; only its success matters and the text is
            // dropped. The probe has a fixed seed, so the check gives the same answer on each
            // load. A malformed template is not tried.
            if (!p.getter_response->malformed() && !p.getter_response->Expand(&p.default_value, probe))
                Fail(*r, "getter format " + Quote(r->Scalar()) + " cannot show a value of type " + TypeName(p.type) +
                             " (the default " + Describe(p.default_value) + ")");
        }
    }
    if (const Field& s = m.setter) {
        const auto setter = Read(*s, "setter", kSetterFields, Unknown::Warn);
        const Field& q = setter.q;
        if (!q) Fail(*s, "a setter needs its pattern q");
        std::string problem;
        // The channel id is put in before compiling, so the pattern sees it as plain text. Setter
        // patterns are not claimed in QueryOwners, which holds the queries of dialogues and
        // getters.
        p.setter = SetterPattern::Compile(ReplaceChannel(Text(*q, "q"), channel_id), &problem);
        if (!p.setter) Fail(*q, problem);
        p.setter_response = OptionalResponse(setter.r, "r");
        p.setter_error = OptionalResponse(setter.e, "e");
    }
    return p;
}

// The rules write straight into d.gpib, so keys left out keep their defaults, such as eoi being
// on. Unknown keys are refused here, as in block, while the maps of the common format only warn
// about them.
void FileReader::ParseGpib(DeviceDefinition& d, const yaml::Node& n) const {
    ReadMap(n, "gpib", kGpibSchema, Unknown::Refuse, d.gpib);
}

// Sections run in a fixed order, each in its own Try. That order also decides which definition of
// a doubled query counts as the first: dialogues, then properties, then channels.
void FileReader::ParseDevice(const std::string& name, const yaml::Node& node, DeviceDefinition& d,
                             bool* has_gpib_eom) const {
    const auto device = Read(node, "device " + Quote(name), kDeviceFields, Unknown::Warn);
    d.name = name;
    *has_gpib_eom = false;
    QueryOwners queries(*this);
    if (const Field& eom = device.eom) Try([&] { ParseEom(d, *eom, has_gpib_eom); });
    if (const Field& error = device.error) Try([&] { ParseError(d, *error); });
    if (const Field& dialogues = device.dialogues) {
        Try([&] {
            // The inner Try covers one dialogue and the outer one the list itself, so a bad entry
            // is dropped without giving up the entries after it.
            for (const auto& dl : Items(*dialogues, "dialogues"))
                Try([&] { d.dialogues.push_back(ParseDialogue(dl, queries)); });
        });
    }
    if (const Field& props = device.properties) {
        Try([&] {
            // The keys of this map are property names chosen by the bench file, so there is no
            // table to check them against and unknown keys are allowed.
            const MapView properties = Map(*props, "properties", {}, Unknown::Allow);
            for (const auto& kv : properties.entries())
                Try([&] { d.properties.push_back(ParseProperty(kv.key, kv.value, "", queries)); });
        });
    }
    if (const Field& channels = device.channels) {
        Try([&] {
            const MapView groups = Map(*channels, "channels", {}, Unknown::Allow);
            for (const auto& group : groups.entries()) {
                Try([&] {
                    const auto g =
                        Read(group.value, "channel group " + Quote(group.key), kChannelGroupFields, Unknown::Warn);
                    const Field& ids = g.ids;
                    if (!ids) Fail(group.value, "a channel group needs its ids");
                    // The ids are read before the check for properties, so a malformed list is
                    // noticed even in a group that has none and adds nothing.
                    const std::vector<yaml::Node> id_nodes = Items(*ids, "ids");
                    const Field& props = g.properties;
                    if (!props) return;
                    const MapView properties = Map(*props, "properties", {}, Unknown::Allow);
                    for (const auto& id : id_nodes) {
                        const std::string ch = Text(id, "a channel id");
                        // The nested loops multiply: 4 ids and 10 properties make 40 entries.
                        // Spend is therefore charged before each copy, and it stands outside the
                        // inner Try, so a failure there leaves the loops instead of skipping one
                        // copy.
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
    if (const Field& gpib = device.gpib) Try([&] { ParseGpib(d, *gpib); });
}

}  // namespace gpsim
