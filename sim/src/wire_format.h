// The framing of the driver socket: every integer a little-endian u32.
//   request: id, code, input length, output size, then the input bytes
//   reply:   id, kind (0 completed, 1 pending), error, count, then count bytes
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gpsim {

constexpr size_t kRequestHeaderSize = 16;
constexpr size_t kReplyHeaderSize = 16;
constexpr uint32_t kReplyCompleted = 0;
constexpr uint32_t kReplyPending = 1;

struct RequestHeader {
    uint32_t id = 0, code = 0, input_length = 0, output_size = 0;
};

inline uint32_t ReadLe32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void AppendLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline RequestHeader DecodeRequestHeader(const unsigned char* p) {
    return {ReadLe32(p), ReadLe32(p + 4), ReadLe32(p + 8), ReadLe32(p + 12)};
}

inline std::string EncodeReply(uint32_t id, uint32_t kind, uint32_t error, std::string_view data) {
    std::string out;
    out.reserve(16 + data.size());
    AppendLe32(out, id);
    AppendLe32(out, kind);
    AppendLe32(out, error);
    AppendLe32(out, static_cast<uint32_t>(data.size()));
    out.append(data);
    return out;
}

// The 16 bytes of a reply's header, for a reply sent as header and data.
inline void EncodeReplyHeader(unsigned char* out, uint32_t id, uint32_t kind, uint32_t error, uint32_t count) {
    const uint32_t words[4] = {id, kind, error, count};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) out[4 * w + i] = static_cast<unsigned char>((words[w] >> (8 * i)) & 0xFF);
}

}  // namespace gpsim
