// IEEE 488.2 definite-length arbitrary blocks ("#<n><length><bytes>") and the
// waveforms that a simulated digitizer sends in them.
#pragma once

#include <string>

#include "device_definition.h"
#include "random_source.h"

namespace gpsim {

// "#15HELLO": '#', the digit count of the length, the length, the bytes.
std::string DefiniteLengthBlock(const std::string& payload);

std::string GenerateWaveform(const BlockWaveform& w, int samples, RandomSource& random);

}  // namespace gpsim
