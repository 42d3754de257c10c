/*
 * Turns raw results (status codes, notice codes, received bytes, a serial-poll byte) into strings
 * to show, and works out how much of a read buffer holds data. StatusText wraps StatusMeaning,
 * which tries the wording for the given context before the general one. For received bytes,
 * DeliveredLength finds the end, with ReadBlockHeader's help for binary blocks; LooksLikeText
 * tells whether EscapedText or HexDump suits them. Nothing here keeps state between calls.
 */
#include "format.h"

#include <cstdio>

#include "gpcard_status_text.h"

namespace gpsh {

// A context overrides only the statuses it names; any other status leaves the switch by break and
// gets the general meaning at the end.
std::string StatusMeaning(int status, StatusContext context) {
    switch (context) {
        case StatusContext::Init:
            if (status == GPCARD_FAILED) return "failed: the card did not answer the probe";
            break;
        case StatusContext::TransferIn:
            if (status == GPCARD_BUFFER_FULL) return "buffer full: the transfer filled the buffer";
            break;
        case StatusContext::Piece:
            if (status == GPCARD_SHORT_PIECE) return "short piece: the piece came short of the buffer";
            break;
        case StatusContext::SrqWait:
            if (status == GPCARD_FAILED) return "failed: no service request in time, or the wait failed";
            break;
        case StatusContext::SrqNotify:
            if (status == GPCARD_FAILED) return "failed: mode is neither 0 nor 1";
            if (status == GPCARD_NO_ADDRESS_LEN) return "the notify thread could not be started, or one is still armed";
            break;
        case StatusContext::Generic:
            break;
    }
    return gpcard_status_meaning(status);
}

std::string StatusText(int status, StatusContext context) {
    return std::to_string(status) + " (" + StatusMeaning(status, context) + ")";
}

// Codes are compared whole, not as bit flags, so 5 is unknown rather than 1 and 4 together.
std::string NoticeMeaning(unsigned long long code) {
    switch (code) {
        case 1:
            return "service request";
        case 4:
            return "notification turned off";
        case 8:
            return "the wait failed or gave another answer";
        default:
            return "unknown notice";
    }
}

std::string EscapedText(const std::string& bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        // Unsigned, so that a byte such as 0xE9 prints as \xE9 and is not sign-extended.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += hex;
                }
        }
    }
    return out + "\"";
}

// Empty input counts as text; a single NUL or byte from 0x7F up makes the answer false.
bool LooksLikeText(const std::string& bytes) {
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 || c >= 0x7F) && c != '\n' && c != '\r' && c != '\t') return false;
    }
    return true;
}

std::string HexDump(const std::string& bytes, std::size_t limit) {
    std::string out;
    const std::size_t shown = bytes.size() < limit ? bytes.size() : limit;
    for (std::size_t row = 0; row < shown; row += 16) {
        // Room enough: the offset takes at most 19 characters with a 64-bit size, and the 16
        // columns take 48.
        char line[96];
        int used = std::snprintf(line, sizeof line, "  %06zx ", row);
        std::string chars;
        for (std::size_t i = row; i < row + 16; ++i) {
            if (i < shown) {
                const auto c = static_cast<unsigned char>(bytes[i]);
                used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " %02x", c);
                chars += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
            } else {
                // Blanks as wide as a hex column keep the character column aligned in a short last
                // row.
                used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "   ");
            }
        }
        out += line;
        out += "  |" + chars + "|\n";
    }
    if (shown < bytes.size()) out += "  ... " + std::to_string(bytes.size() - shown) + " more bytes\n";
    return out;
}

// Checks the header only; the data may be cut short. "#3100" gives header 5 and data 100. "#0" is
// refused, and on false *block is left unchanged.
bool ReadBlockHeader(const std::string& bytes, BlockHeader* block) {
    if (bytes.size() < 2 || bytes[0] != '#' || bytes[1] < '1' || bytes[1] > '9') return false;
    const std::size_t digits = static_cast<std::size_t>(bytes[1] - '0');
    if (bytes.size() < 2 + digits) return false;
    std::size_t length = 0;
    for (std::size_t i = 2; i < 2 + digits; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return false;
        // At most nine digits, so the length stays below 10^9 and cannot overflow 32 bits.
        length = length * 10 + static_cast<std::size_t>(bytes[i] - '0');
    }
    block->header = 2 + digits;
    block->data = length;
    return true;
}

// Relies on the buffer being cleared before the read: "ID\r\n" and four NULs give 4.
std::size_t DeliveredLength(const std::string& buffer, bool filled) {
    if (filled) return buffer.size();
    std::size_t end = buffer.size();
    while (end > 0 && buffer[end - 1] == '\0') --end;
    BlockHeader block;
    // Data of a block may itself end in NULs, which the trimming took off. With "#13A" and NULs up
    // to 8 bytes, end is 4 and becomes 3 + 3 = 6. It is only ever moved forward, so a terminator
    // after the block stays counted.
    if (ReadBlockHeader(buffer, &block) && block.header + block.data <= buffer.size() &&
        block.header + block.data > end)
        end = block.header + block.data;
    return end;
}

std::string StatusByteText(unsigned char value) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", value);
    std::string out = hex;
    std::string bits;
    if (value & 0x40) bits += " RQS";
    if (value & 0x20) bits += " ESB";
    if (value & 0x10) bits += " MAV";
    if (value & 0x04) bits += " EAV";
    // Each name brings a leading space, and substr drops the first. Bits without a name show only
    // in the hex value: 0x08 gives just "0x08".
    if (!bits.empty()) out += " (" + bits.substr(1) + ")";
    return out;
}

}  // namespace gpsh
