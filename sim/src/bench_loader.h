// Reads a bench file: the YAML device definitions that users of Python
// instrument simulators write (spec, devices, resources), with the GPIB
// extensions of docs/simulator.md, into the instruments of the simulated bus.
#pragma once

#include <stdexcept>
#include <string>

#include "device_definition.h"

namespace gpsim {

// "FILE:LINE: problem".
class BenchError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

struct BenchLoadOptions {
    // Where `bundled: true` resources find their files.
    std::string bundled_dir;
};

Bench LoadBench(const std::string& path, const BenchLoadOptions& options = {});

}  // namespace gpsim
