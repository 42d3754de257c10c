// gpcard-sim's bench loader on any text: it either gives a bench whose
// instruments are at distinct addresses from 0 to 30, or refuses the text
// with problems that each name their file and line; never a crash, a hang,
// a sanitizer report or memory beyond the loader's limits (libFuzzer's
// -rss_limit_mb and -timeout catch those).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "bench_loader.h"

namespace {

// Relative `filename:` entries lead nowhere; absolute ones reach real files,
// which the loader reads only when they are regular and small enough.
constexpr const char* kPath = "/nonexistent-gpcard-fuzz/bench.yaml";

[[noreturn]] void Broken(const std::string& what) {
    std::fprintf(stderr, "bench loader check failed: %s\n", what.c_str());
    std::abort();
}

// "FILE:LINE: problem" with a line from 1.
bool HasPlace(std::string_view line) {
    for (size_t colon = line.find(':'); colon != std::string_view::npos; colon = line.find(':', colon + 1)) {
        size_t i = colon + 1;
        if (i >= line.size() || line[i] < '1' || line[i] > '9') continue;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        if (line.substr(i, 2) == ": ") return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const gpsim::Bench bench =
            gpsim::LoadBenchText(text, kPath, gpsim::BenchLoadOptions{"/nonexistent-gpcard-fuzz"});
        if (bench.instruments.empty()) Broken("a bench with no instruments was accepted");
        std::set<int> addresses;
        for (const auto& i : bench.instruments) {
            if (i.address < 0 || i.address > 30) Broken("address " + std::to_string(i.address));
            if (!addresses.insert(i.address).second) Broken("address " + std::to_string(i.address) + " twice");
            if (!i.device) Broken("an instrument without its device");
        }
        for (const auto& w : bench.warnings)
            if (!HasPlace(w)) Broken("warning without its place: " + w);
    } catch (const gpsim::BenchError& e) {
        if (e.errors().empty()) Broken("a refusal without a problem");
        if (e.errors().size() > gpsim::kMaxBenchErrors + 1) Broken("more problems than the limit");
        for (size_t k = 0; k < e.errors().size(); ++k)
            if (!HasPlace(e.errors()[k]) &&
                !(k == gpsim::kMaxBenchErrors && e.errors()[k].rfind("(more problems", 0) == 0))
                Broken("problem without its place: " + e.errors()[k]);
    }
    return 0;
}
