// The framing of a driver connection (docs/driver-protocol.md), in one place
// for the stand-in, gpcard-sim, the benchmarks, the fuzzers and the tests.
// Every integer is a little-endian u32; both headers are four of them.
//   request: id, code, input length, output size, then the input bytes
//   reply:   id, kind (0 completed, 1 pending), error, count, then count bytes
// Header-only, no dependency on the rest of the library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gpcard::wire {

constexpr std::size_t kHeaderSize = 16;
constexpr uint32_t kReplyCompleted = 0;
constexpr uint32_t kReplyPending = 1;

// One move on a little-endian machine (every request goes through these).
inline void PutLe32(uint8_t* at, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &v, sizeof v);
    } else {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline uint32_t GetLe32(const uint8_t* at) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, at, sizeof v);
        return v;
    } else {
        return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
    }
}

// Filled by field name ({.id = ..., .code = ...}), so that a field added to
// a header cannot shift the values of the others.
struct RequestHeader {
    uint32_t id = 0;
    uint32_t code = 0;
    uint32_t input_length = 0;
    uint32_t output_size = 0;
};

struct ReplyHeader {
    uint32_t id = 0;
    uint32_t kind = 0;
    uint32_t error = 0;
    uint32_t count = 0;
};

inline void EncodeRequestHeader(const RequestHeader& h, uint8_t* out) {
    PutLe32(out, h.id);
    PutLe32(out + 4, h.code);
    PutLe32(out + 8, h.input_length);
    PutLe32(out + 12, h.output_size);
}

inline RequestHeader DecodeRequestHeader(const uint8_t* in) {
    return {
        .id = GetLe32(in), .code = GetLe32(in + 4), .input_length = GetLe32(in + 8), .output_size = GetLe32(in + 12)};
}

inline void EncodeReplyHeader(const ReplyHeader& h, uint8_t* out) {
    PutLe32(out, h.id);
    PutLe32(out + 4, h.kind);
    PutLe32(out + 8, h.error);
    PutLe32(out + 12, h.count);
}

inline ReplyHeader DecodeReplyHeader(const uint8_t* in) {
    return {.id = GetLe32(in), .kind = GetLe32(in + 4), .error = GetLe32(in + 8), .count = GetLe32(in + 12)};
}

}  // namespace gpcard::wire
