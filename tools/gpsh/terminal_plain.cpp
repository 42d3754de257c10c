// Terminal input where no line-editing library is available: a prompt and
// plain lines.
#include "line_source.h"

namespace gpsh {
namespace {

class PlainTerminal final : public LineSource {
   public:
    explicit PlainTerminal(const char* prompt) : prompt_(prompt), lines_(StreamLines(stdin)) {}

    std::optional<std::string> Next() override {
        std::fputs(prompt_, stdout);
        std::fflush(stdout);
        return lines_->Next();
    }

   private:
    const char* prompt_;
    std::unique_ptr<LineSource> lines_;
};

}  // namespace

std::unique_ptr<LineSource> TerminalLines(const char* prompt) { return std::make_unique<PlainTerminal>(prompt); }

}  // namespace gpsh
