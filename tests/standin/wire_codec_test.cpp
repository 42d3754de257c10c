// The wire codec against the byte layout of docs/driver-protocol.md, written
// out by hand: every side of a connection uses the codec, so only a fixed
// layout can show that it is the documented one.
#include "wire_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using namespace gpcard::wire;

constexpr std::array<uint8_t, 16> kBytes = {0x01, 0x02, 0x03, 0x04, 0x40, 0x20, 0x20, 0x85,
                                            0x10, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(WireCodec, RequestHeaderIsFourLittleEndianWords) {
    std::array<uint8_t, kHeaderSize> out{};
    EncodeRequestHeader({.id = 0x04030201, .code = 0x85202040, .input_length = 16, .output_size = 0xFFFFFFFF},
                        out.data());
    EXPECT_EQ(out, kBytes);
    const RequestHeader h = DecodeRequestHeader(kBytes.data());
    EXPECT_EQ(h.id, 0x04030201u);
    EXPECT_EQ(h.code, 0x85202040u);
    EXPECT_EQ(h.input_length, 16u);
    EXPECT_EQ(h.output_size, 0xFFFFFFFFu);
}

TEST(WireCodec, ReplyHeaderIsIdKindErrorCount) {
    std::array<uint8_t, kHeaderSize> out{};
    EncodeReplyHeader({.id = 7, .kind = kReplyPending, .error = 1167, .count = 0x01020304}, out.data());
    const std::array<uint8_t, 16> expected = {7, 0, 0, 0, 1, 0, 0, 0, 0x8F, 0x04, 0, 0, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(out, expected);
    const ReplyHeader r = DecodeReplyHeader(expected.data());
    EXPECT_EQ(r.id, 7u);
    EXPECT_EQ(r.kind, kReplyPending);
    EXPECT_EQ(r.error, 1167u);
    EXPECT_EQ(r.count, 0x01020304u);
    EXPECT_EQ(kReplyCompleted, 0u);
}

}  // namespace
