/*
 * Reads lines from a stdio stream, one character at a time, and tells whether standard input is a
 * terminal.
 */
#include "line_source.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace gpsh {
namespace {

class StreamSource final : public LineSource {
   public:
    explicit StreamSource(std::FILE* file) : file_(file) {}

    std::optional<std::string> Next() override {
        std::string line;
        int c;
        while ((c = std::getc(file_)) != EOF && c != '\n') line += static_cast<char>(c);
        // A last line without a newline is still returned; nullopt needs an end with nothing read
        // before it.
        if (c == EOF && line.empty()) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();  // scripts written on Windows
        return line;
    }

   private:
    // Not owned: the destructor leaves it open.
    std::FILE* file_;
};

}  // namespace

std::unique_ptr<LineSource> StreamLines(std::FILE* file) { return std::make_unique<StreamSource>(file); }

bool StdinIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

}  // namespace gpsh
