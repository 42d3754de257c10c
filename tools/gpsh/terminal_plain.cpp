// Terminal input where no line-editing library is available: a prompt and
// plain lines.  Notices wait for the next prompt.
#include "interrupt.h"
#include "line_source.h"

namespace gpsh {
namespace {

class PlainTerminal final : public LineSource {
   public:
    PlainTerminal(const char* prompt, std::function<std::string()> idle)
        : prompt_(prompt), idle_(std::move(idle)), lines_(StreamLines(stdin)) {}

    std::optional<std::string> Next() override {
        for (;;) {
            if (idle_) std::fputs(idle_().c_str(), stdout);
            std::fputs(prompt_, stdout);
            std::fflush(stdout);
            std::optional<std::string> line = lines_->Next();
            // Ctrl-C ends the read of the terminal: a new prompt, the line thrown away.
            if (Interrupted()) {
                ClearInterrupt();
                std::clearerr(stdin);
                std::fputs("\n", stdout);
                continue;
            }
            if (!line) std::fputs("\n", stdout);  // Ctrl-D: the shell's own prompt starts on a line of its own
            return line;
        }
    }

   private:
    const char* prompt_;
    std::function<std::string()> idle_;
    std::unique_ptr<LineSource> lines_;
};

}  // namespace

std::unique_ptr<LineSource> TerminalLines(const char* prompt, std::function<std::string()> idle) {
    return std::make_unique<PlainTerminal>(prompt, std::move(idle));
}

}  // namespace gpsh
