#include "map_check.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace gpsim {

namespace {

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

}  // namespace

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

// "did you mean 'x'?" for a near miss (a letter or two, the case, a key cut
// short), else
// the keys that are known there.
std::string Suggestion(std::string_view key, const Keys& known) {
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

}  // namespace gpsim
