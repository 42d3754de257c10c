/*
 * Turns a finished request into one line of text and appends it to a shared stream. Record builds
 * the line with Format, which touches no members, and takes the mutex just to write it. ShowBytes
 * is independent of both and keeps raw bytes from breaking a line.
 */
#include "trace.h"

#include <cstdio>

#include "driver_errors.h"

namespace gpsim {

std::string ShowBytes(std::string_view bytes, size_t limit) {
    bool printable = true;
    // The whole input decides the form, so one binary byte beyond the limit still turns the shown
    // part into hex.
    for (unsigned char c : bytes)
        if ((c < 0x20 || c > 0x7E) && c != '\r' && c != '\n' && c != '\t') printable = false;
    const std::string_view shown = bytes.substr(0, limit);
    std::string out;
    if (printable) {
        out = "\"";
        for (char c : shown) {
            switch (c) {
                case '\r':
                    out += "\\r";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                default:
                    out += c;
            }
        }
        out += "\"";
    } else {
        out = "hex";
        // Holds a space, two hex digits and the terminating zero.
        char buf[4];
        for (unsigned char c : shown) {
            std::snprintf(buf, sizeof buf, " %02X", c);
            out += buf;
        }
    }
    // The limit counts input bytes, not characters written: 100 bytes with a limit of 64 end in
    // "... (100 bytes)".
    if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

std::string Trace::Format(const TraceEntry& e, TimePoint origin) {
    using namespace std::chrono;
    const double at = duration<double>(e.arrived - origin).count();
    const double took = duration<double, std::milli>(e.finished - e.arrived).count();
    char head[64];
    // 1.5 s after origin, request 7 of connection 2 starts "  1.500000 c2#7 ".
    std::snprintf(head, sizeof head, "%10.6f c%d#%u ", at, e.connection, e.id);
    std::string line = head + e.name;
    if (!e.address_list.empty()) line += " " + e.address_list;
    if (!e.payload.empty()) line += " " + e.payload;
    line += " -> ";
    line += gpcard::driver_error::Name(e.error);
    // The name ERROR does not identify the code, so its number follows.
    if (e.error != 0 && std::string_view(gpcard::driver_error::Name(e.error)) == "ERROR")
        line += " " + std::to_string(e.error);
    if (!e.output.empty()) line += " " + e.output;
    if (!e.note.empty()) line += " (" + e.note + ")";
    char tail[48];
    std::snprintf(tail, sizeof tail, " %.1f ms", took);
    return line + tail;
}

void Trace::Record(const TraceEntry& e) {
    // Formatted before locking, so other threads wait only for the write.
    std::string line = Format(e, origin_);
    std::lock_guard lock(mutex_);
    out_ << line << '\n';
    out_.flush();
}

}  // namespace gpsim
