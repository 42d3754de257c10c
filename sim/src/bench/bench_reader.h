// Reading one bench file: its problems with their file and line, the limits
// it spends, and its YAML maps with their keys checked (merge keys resolved,
// keys given twice refused, unknown keys warned with a suggestion).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_loader.h"
#include "bench_schema.h"
#include "map_check.h"
#include "text_forms.h"
#include "value.h"
#include "yaml_tree.h"

namespace gpsim {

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

// One key of a map as the bench sees it (merge keys resolved).
struct MapEntry {
    std::string key;
    yaml::Node key_node;
    yaml::Node value;
};

class MapView {
   public:
    const std::vector<MapEntry>& entries() const { return entries_; }
    std::vector<MapEntry>& entries() { return entries_; }

   private:
    std::vector<MapEntry> entries_;
};

class QueryOwners;
class FileReader;

// One key of a map with how its value is read into the target: the key and
// its reading are one entry, so that neither can be had without the other.
template <class Target>
struct KeyRule {
    std::string_view key;
    void (*read)(const FileReader& reader, const yaml::Node& value, Target& target);
};
template <class Target>
using Schema = std::vector<KeyRule<Target>>;

template <class Target>
Keys KeysOf(const Schema<Target>& schema) {
    Keys keys;
    for (const auto& rule : schema) keys.push_back(rule.key);
    return keys;
}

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
            context_.Error(Where(e.line) + "YAML syntax: " + e.message +
                           (block ? yaml::IndentationHint(text, e.line) : ""));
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

    // Reads a map through its schema: each key's rule with its value (a
    // refusal of one key leaves the others to be read), unknown keys as
    // `unknown` says.
    template <class Target>
    void ReadMap(const yaml::Node& n, const std::string& what, const Schema<Target>& schema, Unknown unknown,
                 Target& target) const {
        const Keys known = KeysOf(schema);
        const MapView view = Map(n, what, known, unknown);
        for (const auto& e : view.entries())
            for (const auto& rule : schema)
                if (rule.key == e.key) Try([&] { rule.read(*this, e.value, target); });
    }
    // The values of a map's keys, by its field table.
    template <class Fields>
    Fields Read(const yaml::Node& n, const std::string& what, const FieldTable<Fields>& table, Unknown unknown) const {
        Keys known;
        for (const auto& f : table) known.push_back(f.key);
        Fields fields{};
        const MapView view = Map(n, what, known, unknown);
        for (const auto& e : view.entries())
            for (const auto& f : table)
                if (f.key == e.key && f.field) fields.*(f.field) = e.value;
        return fields;
    }
    // A number of milliseconds, not negative.
    double Delay(const yaml::Node& n, const std::string& what) const {
        const double ms = Number(n, what);
        if (!(ms >= 0)) Fail(n, what + " must not be negative");
        return ms;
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
    std::optional<std::string> OptionalResponse(const Field& n, const std::string& what) const {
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

}  // namespace gpsim
