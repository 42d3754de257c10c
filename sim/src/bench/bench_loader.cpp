/*
 * Turns the text of a bench into instruments at primary addresses, or throws a BenchError with the
 * problems found. LoadBench reads the file and hands its text to LoadBenchText, which checks the
 * version, puts the bench's own devices into a DeviceLibrary and then walks the resources. Their
 * devices come from that library, which reads other device files at first use. One Context
 * collects problems and spent limits across the files, and FileReader::Try bounds each unit, so a
 * refused one leaves its neighbours to be read.
 */
#include "bench_loader.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "bench_file.h"
#include "bench_reader.h"
#include "bench_schema.h"

namespace gpsim {

namespace {

namespace fs = std::filesystem;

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
        // An entry without a definition was refused while it was parsed and its problem is in the
        // report, so no second error is added.
        return it->second.definition ? &it->second : nullptr;
    }
    void Add(const std::string& path, const FileReader& reader, const TopFields& root) {
        // Makes the entry even when the file has no devices, so Devices counts the file as read
        // and Get reports the missing name.
        auto& devices = files_[path];
        const Field& node = root.devices;
        if (!node) return;
        FileReader::Try([&] {
            const MapView names = reader.Map(*node, "devices", {}, Unknown::Allow);
            for (const auto& kv : names.entries()) {
                ParsedDevice& p = devices[kv.key];
                // A problem in one part of a device need not throw, so success is judged by the
                // problem count. That count also rises for a message already shown, so a second
                // device merging the same faulty base is refused too.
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
        // A file that failed once was reported at the first resource naming it and is not tried
        // again.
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
        // Shares the caller's context, so limits and problems add up over the bench and its device
        // files.
        FileReader reader(path, from.context());
        const auto tree = reader.Parse(*text);
        if (!tree) return false;
        const auto root = std::optional<yaml::Node>(tree->root());
        if (!root->IsMap()) {
            reader.Error(*root, "the file must be a mapping with devices");
            return false;
        }
        std::optional<TopFields> view;
        FileReader::Try([&] { view = reader.Read(*root, "the file", kTopFields, Unknown::Warn); });
        if (!view) return false;
        Add(path, reader, *view);
        return true;
    }
    std::map<std::string, std::map<std::string, ParsedDevice>> files_;
    std::set<std::string> unreadable_;
};

void CheckVersion(const FileReader& reader, const yaml::Node& root, const TopFields& top, Bench& bench) {
    const Field& spec = top.spec;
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

// "GPIB0::12::INSTR" gives board "0" and primary "12"; "gpib::5::3::instr" gives an empty board,
// primary "5" and secondary "3". The views point into the caller's text, which must outlive the
// result.
std::optional<GpibResourceName> ParseGpibResource(std::string_view name) {
    // Consumes word from the front of name, ignoring case, or leaves name as it was; word must be
    // given in lower case.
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
    // A digit can only start a secondary address here, as INSTR begins with a letter.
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
        // The limit is tested after each digit, so v cannot overflow under the small limits used
        // here: with limit 30, "310" stops at 31. Leading zeros do not count ("05" is 5), and an
        // empty text gives 0.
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
            const auto r = reader.Read(kv.value, "resource " + Quote(name), kResourceFields, Unknown::Warn);
            const Field& device_node = r.device;
            if (!device_node) reader.Fail(kv.value, "resource " + Quote(name) + " needs its device");
            // With a limit of 0, SmallNumber gives nothing for a board such as "1", and nothing
            // compares unequal to 0, so the resource is skipped. An empty board means board 0.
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
            // Compared as numbers, since GPIB::5::INSTR and GPIB0::05::INSTR are different keys
            // for the same address.
            if (auto it = taken.find(pad); it != taken.end())
                reader.Fail(kv.key_node, "GPIB address " + std::to_string(pad) + " is already taken by " +
                                             it->second.first + " (line " + std::to_string(it->second.second) + ")");
            // Claimed before the device is looked up, so a later duplicate is reported even if
            // this device is refused.
            taken[pad] = {name, line};
            std::string file = path;
            if (const Field& filename = r.filename) {
                fs::path f = reader.Text(*filename, "filename");
                const Field& bundled_node = r.bundled;
                const bool bundled = bundled_node && reader.Flag(*bundled_node, "bundled");
                fs::path base =
                    bundled ? fs::path(reader.context().options().bundled_dir) : fs::path(path).parent_path();
                // Normalised because the library keys files by this text: for a bench in benches/,
                // "psu.yaml" and "./psu.yaml" both become "benches/psu.yaml" and are read once.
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

// The base is initialised first, so JoinLines reads both lists before they are moved into the
// members.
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
        // No tree: Parse has put the syntax error in the report, and the check at the end throws
        // it.
        if (!root) {
        } else if (root->IsNull()) {
            context.Error(reader.Where(1) + "the file is empty: a bench needs spec, devices and resources");
        } else if (!root->IsMap()) {
            context.Error(reader.Where(*root) + "the file must be a mapping with spec, devices and resources");
        } else {
            FileReader::Try([&] {
                const auto top = reader.Read(*root, "the file", kTopFields, Unknown::Warn);
                // The version has its own Try, so after a wrong one the devices and resources are
                // still read and their problems reported in the same run.
                FileReader::Try([&] { CheckVersion(reader, *root, top, bench); });
                DeviceLibrary library;
                // Must come before LoadResources: a resource without a filename looks its device
                // up under path, and without this entry the library would try to read that path
                // from disk, though the text may not come from there.
                library.Add(path, reader, top);
                if (const Field& resources = top.resources)
                    FileReader::Try([&] { LoadResources(reader, *resources, library, bench); });
                // With errors present, an empty bench may just be their result, so this message is
                // left out.
                if (bench.instruments.empty() && !context.has_errors()) {
                    const Field& at = top.resources;
                    context.Error((at ? reader.Where(*at) : reader.Where(1)) +
                                  "the bench has no instruments: no device is bound to a GPIB resource of board 0 "
                                  "(resources: {GPIB::PAD::INSTR: {device: NAME}})");
                }
            });
        }
    } catch (const LoadStopped&) {
    }
    // Also reached after LoadStopped, whose reason is among the errors, so a half-read bench is
    // not returned.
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
