// Terminal input through libedit: line editing, command-name completion, and
// a history kept in ~/.gpsh_history between sessions.
#include <editline/readline.h>

#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "line_source.h"

namespace gpsh {
namespace {

char* NextCommandName(const char* text, int state) {
    static std::size_t index;
    if (state == 0) index = 0;
    const std::size_t length = std::strlen(text);
    const auto& table = CommandTable();
    while (index < table.size()) {
        const char* name = table[index++].name;
        if (std::strncmp(name, text, length) == 0) return strdup(name);
    }
    return nullptr;
}

// Only the first word of a line is a command name.
char** CompleteCommand(const char* text, int start, int) {
    if (start != 0) return nullptr;
    return rl_completion_matches(text, NextCommandName);
}

class EditedTerminal final : public LineSource {
   public:
    explicit EditedTerminal(const char* prompt) : prompt_(prompt) {
        rl_readline_name = "gpsh";
        rl_attempted_completion_function = CompleteCommand;
        using_history();
        stifle_history(1000);
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
            history_file_ = std::string(home) + "/.gpsh_history";
            read_history(history_file_.c_str());
        }
    }

    ~EditedTerminal() override {
        if (!history_file_.empty()) write_history(history_file_.c_str());
    }

    std::optional<std::string> Next() override {
        char* raw = readline(prompt_);
        if (raw == nullptr) return std::nullopt;
        std::string line = raw;
        std::free(raw);
        if (line.find_first_not_of(" \t") != std::string::npos && line != last_) {
            add_history(line.c_str());
            last_ = line;
        }
        return line;
    }

   private:
    const char* prompt_;
    std::string history_file_;
    std::string last_;
};

}  // namespace

std::unique_ptr<LineSource> TerminalLines(const char* prompt) { return std::make_unique<EditedTerminal>(prompt); }

}  // namespace gpsh
