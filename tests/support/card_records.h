// The card resource record as a driver returns it, laid out here by hand so
// that no test reads it through the library's own struct: 16 bytes, the port
// base in bytes 0-1 and the second word in bytes 12-13 (little-endian), 0xCC
// in the bytes the library must not use.
#pragma once

#include <cstdint>
#include <vector>

namespace gpcard_test_records {

inline std::vector<uint8_t> CardResourceBytes(uint16_t base, uint16_t second) {
    std::vector<uint8_t> record(16, 0xCC);
    record[0] = uint8_t(base);
    record[1] = uint8_t(base >> 8);
    record[12] = uint8_t(second);
    record[13] = uint8_t(second >> 8);
    return record;
}

}  // namespace gpcard_test_records
