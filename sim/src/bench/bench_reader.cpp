/*
 * Flattens a YAML map into a MapView with unique keys and its merge keys resolved. Entries first
 * collects the map's own keys and sets the << values aside, then calls itself for each merged map
 * and adds the keys not yet present.
 */
#include "bench_reader.h"

namespace gpsim {

namespace {

constexpr int kMaxMergeDepth = 16;

}  // namespace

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
        // A quoted "<<" carries the tag "!" and is an ordinary key.
        if (key == "<<" && kv.first.Tag() != "!") {
            merges.push_back(kv.second);
            continue;
        }
        view.entries().push_back(MapEntry{key, kv.first, kv.second});
    }
    auto merge = [&](const yaml::Node& from) {
        // Depth starts at 0, so sixteen merges may nest and the next is refused; this bounds the
        // recursion.
        if (depth >= kMaxMergeDepth)
            Fail(from, "merge keys (<<) nested more than " + std::to_string(kMaxMergeDepth) + " deep");
        if (!from.IsMap()) Fail(from, "a merge key (<<) takes a mapping or a list of mappings");
        MapView merged = Entries(from, what, depth + 1);
        for (auto& e : merged.entries()) {
            // The first to set a key wins: with <<: [*a, *b] and x in both, the x of a is kept.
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

}  // namespace gpsim
