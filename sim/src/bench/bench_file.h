// Reading the files of a bench within their limits.
#pragma once

#include <optional>
#include <string>

namespace gpsim {

// Reads a whole file, refusing what is not a regular file of a bench's size;
// the reason when it cannot.  Opened without blocking, so a FIFO does not
// hold the loader, and read up to the limit, so /proc and device files that
// claim no size cannot make it read without end.
std::optional<std::string> ReadBenchFile(const std::string& path, std::string* problem);

}  // namespace gpsim
