// Reads a bench file: the YAML device definitions that users of Python
// instrument simulators write (spec, devices, resources), with the GPIB
// extensions of docs/simulator.md, into the instruments of the simulated bus.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "device_definition.h"

namespace gpsim {

// Every problem of a bench, each as "FILE:LINE: problem"; what() has them
// all, one a line, followed by the warnings ("FILE:LINE: warning: ...").
class BenchError : public std::runtime_error {
   public:
    explicit BenchError(const std::string& problem) : BenchError(std::vector<std::string>{problem}, {}) {}
    BenchError(std::vector<std::string> errors, std::vector<std::string> warnings);
    const std::vector<std::string>& errors() const { return errors_; }
    const std::vector<std::string>& warnings() const { return warnings_; }

   private:
    std::vector<std::string> errors_, warnings_;
};

struct BenchLoadOptions {
    // Where `bundled: true` resources find their files.
    std::string bundled_dir;
    // Every warning is an error: a bench that loads under it has no key or
    // resource name that is ignored.
    bool strict = false;
};

// What a bench may cost, so that no file (however it nests anchors, aliases,
// merge keys or channels) takes unbounded memory or time to load.
inline constexpr size_t kMaxBenchFileBytes = 8u << 20;   // each file read
inline constexpr size_t kMaxBenchEntries = 100'000;      // map entries, list items, channel properties
inline constexpr size_t kMaxBenchTextBytes = 32u << 20;  // texts taken from the files, aliases counted each time
inline constexpr size_t kMaxBenchErrors = 50;            // reported before the loader gives up

Bench LoadBench(const std::string& path, const BenchLoadOptions& options = {});

// The same for a text already read; `path` names it in messages and is the
// base of relative `filename:` entries.
Bench LoadBenchText(std::string_view text, const std::string& path, const BenchLoadOptions& options = {});

}  // namespace gpsim
