// Where gpsh's command lines come from: a script or a pipe, or the terminal
// (with editing and history when the build has a line-editing library).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace gpsh {

class LineSource {
   public:
    virtual ~LineSource() = default;
    // The next line without its line end; nothing at the end of the input.
    virtual std::optional<std::string> Next() = 0;
};

// Lines of an open file; the file stays the caller's.
std::unique_ptr<LineSource> StreamLines(std::FILE* file);

// Lines typed at the terminal after the prompt.  While it waits for keys the
// terminal asks idle(), every 100 ms, for lines to show at once above the
// prompt (service-request notices); where it cannot, they wait for the next
// prompt.  Ctrl-C (see interrupt.h) cancels the line being typed.  With line
// editing, history is kept in ~/.gpsh_history, saved after every line.
std::unique_ptr<LineSource> TerminalLines(const char* prompt, std::function<std::string()> idle);

bool StdinIsTerminal();

}  // namespace gpsh
