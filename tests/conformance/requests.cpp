// What the cases expect of the driver's log, and how a mismatch prints: the
// same on both back ends.
#include <algorithm>
#include <iomanip>

#include "poll_until.h"
#include "test_driver.h"

namespace gpcard_conformance {
namespace {

void PrintBytes(const Bytes& bytes, std::ostream* os) {
    *os << "[" << std::hex << std::setfill('0');
    // The width lasts for one output only and is set again for each byte. The cast prints a number
    // instead of a character, so 0x0A shows as 0a.
    for (uint8_t b : bytes) *os << " " << std::setw(2) << unsigned(b);
    *os << " ]" << std::dec << std::setfill(' ');
}

}  // namespace

// The same on both back ends: only Held() asks the driver.
bool TestDriver::WaitHeld(uint32_t function, DWORD timeout_ms) {
    return gpcard_conformance::PollUntil([&] { return Held(function) != 0; }, timeout_ms, 5);
}

Expected Request(uint32_t function, Bytes input, uint32_t output_length) {
    // The length is read before the move below, which may leave input empty.
    const auto length = static_cast<uint32_t>(input.size());
    return {function, std::move(input), length, output_length};
}

// The bytes 0x28 0x00 close the list, so {1, 2, 3} becomes 01 02 03 28 00. The expected input
// length is 16 whatever the count.
Expected AddressList(Bytes addresses) {
    addresses.push_back(0x28);
    addresses.push_back(0x00);
    return {kSetAddressList, std::move(addresses), 16, 0};
}

// Lengths must match exactly, but the bytes only as far as expected lists them, so the rest of a
// 16-byte address list is not compared. The size check comes before std::equal, which would
// otherwise read past a shorter input. Whether the request pended is not compared.
bool operator==(const Received& received, const Expected& expected) {
    return received.function == expected.function && received.input_length == expected.input_length &&
           received.output_length == expected.output_length && received.input.size() >= expected.input.size() &&
           std::equal(expected.input.begin(), expected.input.end(), received.input.begin());
}

bool operator==(const std::vector<Received>& received, const std::vector<Expected>& expected) {
    // With both end iterators given, logs of different length are unequal; the order of requests
    // counts too.
    return std::equal(received.begin(), received.end(), expected.begin(), expected.end(),
                      [](const Received& r, const Expected& e) { return r == e; });
}

void PrintTo(const Received& received, std::ostream* os) {
    *os << "{0x" << std::hex << received.function << std::dec << ", in " << received.input_length << " ";
    PrintBytes(received.input, os);
    *os << ", out " << received.output_length << (received.pended ? ", pended}" : "}");
}

void PrintTo(const Expected& expected, std::ostream* os) {
    *os << "{0x" << std::hex << expected.function << std::dec << ", in " << expected.input_length << " ";
    PrintBytes(expected.input, os);
    *os << ", out " << expected.output_length << "}";
}

}  // namespace gpcard_conformance
