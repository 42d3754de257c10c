// The delimiter codes of IOCTL_GP_SET_DELIMITER.  The pair is (write code,
// read code); both sides use the same table:
//   0  EOI only: nothing appended to written text; a read ends at EOI
//   1  CR LF:    CR LF appended (EOI with the LF); a read ends after CR LF or at EOI
//   2  LF:       LF appended; a read ends after LF or at EOI
//   3  CR:       CR appended; a read ends after CR or at EOI
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gpsim {

constexpr uint32_t kDelimiterCodes = 4;

// The bytes of a code; nothing for an unknown code.
std::optional<std::string> DelimiterBytes(uint32_t code);
const char* DelimiterName(uint32_t code);

}  // namespace gpsim
