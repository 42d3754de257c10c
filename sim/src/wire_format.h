// The framing of the driver socket, from the library's one codec
// (wire_codec.h), with the string forms the daemon uses.
#pragma once

#include <cstdint>
#include <string>

#include "wire_codec.h"

namespace gpsim {

constexpr size_t kRequestHeaderSize = gpcard::wire::kHeaderSize;
constexpr size_t kReplyHeaderSize = gpcard::wire::kHeaderSize;
using gpcard::wire::kReplyCompleted;
using gpcard::wire::kReplyPending;
using gpcard::wire::RequestHeader;

inline uint32_t ReadLe32(const unsigned char* p) { return gpcard::wire::GetLe32(p); }

inline void AppendLe32(std::string& out, uint32_t v) {
    uint8_t bytes[4];
    gpcard::wire::PutLe32(bytes, v);
    out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

inline RequestHeader DecodeRequestHeader(const unsigned char* p) { return gpcard::wire::DecodeRequestHeader(p); }

// The 16 bytes of a reply's header, for a reply sent as header and data.
inline void EncodeReplyHeader(unsigned char* out, uint32_t id, uint32_t kind, uint32_t error, uint32_t count) {
    gpcard::wire::EncodeReplyHeader({id, kind, error, count}, out);
}

}  // namespace gpsim
