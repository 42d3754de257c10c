// The request trace of --trace: one line per request, written when it ends.
//   <seconds since start> c<connection>#<id> <NAME> [<address list>] <payload> -> <outcome> <note> (<ms>)
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "instrument.h"

namespace gpsim {

// Bytes as a quoted text when they are printable ("*IDN?\n"), else as hex
// (hex 23 31 ...), cut after `limit` bytes with the full count.
std::string ShowBytes(std::string_view bytes, size_t limit = 64);

struct TraceEntry {
    int connection = 0;
    uint32_t id = 0;
    std::string name;
    std::string address_list;  // empty for requests without addresses
    std::string payload;       // the decoded input
    uint32_t error = 0;
    std::string output;  // the decoded output
    std::string note;
    TimePoint arrived{};
    TimePoint finished{};
};

class Trace {
   public:
    Trace(std::ostream& out, TimePoint origin) : out_(out), origin_(origin) {}
    void Record(const TraceEntry& e);
    static std::string Format(const TraceEntry& e, TimePoint origin);

   private:
    std::mutex mutex_;
    std::ostream& out_;
    TimePoint origin_;
};

}  // namespace gpsim
