// Where gpsh's command lines come from: a script or a pipe, or the terminal
// (with editing and history when the build has a line-editing library).
#pragma once

#include <cstdio>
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

// Lines typed at the terminal after the prompt.
std::unique_ptr<LineSource> TerminalLines(const char* prompt);

bool StdinIsTerminal();

}  // namespace gpsh
