// How gpsh shows statuses, data and status bytes.
#pragma once

#include <cstddef>
#include <string>

namespace gpsh {

// Some functions give a status a meaning of their own.
enum class StatusContext {
    Generic,
    Init,        // -1: the probe failed
    TransferIn,  // 61: the transfer filled the buffer
    Piece,       // 24: the piece came short of the buffer
    SrqWait,     // -1: no service request in time, or the wait failed
    SrqNotify,   // -2: thread could not start or one is armed; -1 bad mode
};

// The meaning alone: "not ready: no listener or no device".
std::string StatusMeaning(int status, StatusContext context = StatusContext::Generic);
// Value and meaning: "60 (not ready: no listener or no device)".
std::string StatusText(int status, StatusContext context = StatusContext::Generic);

// The meaning of a WM_GP_SRQ notice code (its wParam).
std::string NoticeMeaning(unsigned long long code);

// Bytes as a quoted text with C escapes: "ID\r\n" for I, D, CR, LF.
std::string EscapedText(const std::string& bytes);

// True when the bytes are best shown as text: printable ASCII, CR, LF, tab.
bool LooksLikeText(const std::string& bytes);

// Lines of 16 bytes: offset, hex, and the printable characters.  Bytes past
// limit are summed up in a last line.
std::string HexDump(const std::string& bytes, std::size_t limit);

// An IEEE 488.2 definite-length block ("#3100" then 100 bytes): the length
// of its header and of its data, when the bytes begin with a whole one.
struct BlockHeader {
    std::size_t header = 0;
    std::size_t data = 0;
};
bool ReadBlockHeader(const std::string& bytes, BlockHeader* block);

// How many bytes of a cleared read buffer the driver delivered, as far as
// can be told: all of it when the status says it was filled, else up to the
// last non-NUL byte (or to the end of a definite-length block).
std::size_t DeliveredLength(const std::string& buffer, bool filled);

// A serial-poll status byte with its IEEE 488.2 summary bits: "0x50 (RQS MAV)"
// (EAV, 0x04, is the error queue's).
std::string StatusByteText(unsigned char value);

}  // namespace gpsh
