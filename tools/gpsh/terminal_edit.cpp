// Terminal input through libedit: line editing, command-name completion, and
// a history kept in ~/.gpsh_history between sessions.
//
// libedit reads its keys through rl_getc_function, which gpsh supplies: it
// waits for a key with poll() in steps of 100 ms, so that notices arriving
// while the prompt is idle are shown at once, and a Ctrl-C (a signal that
// ends the poll with EINTR) cancels the line.  libedit's own signal handling
// is off: it would pass the signal on to the whole process group.
#include <editline/readline.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "commands.h"
#include "interrupt.h"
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

// The one terminal of the process: rl_getc_function has no user argument.
std::function<std::string()> g_idle;
bool g_cancelled = false;

void WriteAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// libedit takes what rl_getc_function returns for one wide character: the
// bytes of a character of the locale (UTF-8) are read and decoded here.
int WholeCharacter(int fd, unsigned char first) {
    std::mbstate_t state{};
    char byte = static_cast<char>(first);
    for (int i = 0; i < 8; ++i) {
        wchar_t wide = 0;
        const std::size_t n = std::mbrtowc(&wide, &byte, 1, &state);
        if (n == 1 || n == 0) return static_cast<int>(wide);
        if (n != static_cast<std::size_t>(-2)) break;  // not a character of the locale
        ssize_t got;
        while ((got = read(fd, &byte, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1) break;
    }
    return first;
}

int ReadKey(FILE* in) {
    const int fd = fileno(in);
    for (;;) {
        if (Interrupted()) {
            // End the line; Next() throws it away.
            ClearInterrupt();
            g_cancelled = true;
            return '\n';
        }
        pollfd ready{fd, POLLIN, 0};
        const int n = poll(&ready, 1, 100);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            const std::string lines = g_idle ? g_idle() : std::string();
            if (!lines.empty()) {
                // Over the prompt line, then libedit draws the prompt and the line again.
                WriteAll("\r\033[K" + lines);
                rl_forced_update_display();
            }
            continue;
        }
        unsigned char key = 0;
        const ssize_t got = read(fd, &key, 1);
        if (got == 1) return key < 0x80 ? key : WholeCharacter(fd, key);
        if (got < 0 && errno == EINTR) continue;
        return EOF;
    }
}

class EditedTerminal final : public LineSource {
   public:
    EditedTerminal(const char* prompt, std::function<std::string()> idle) : prompt_(prompt) {
        g_idle = std::move(idle);
        std::setlocale(LC_CTYPE, "");  // typed characters are those of the user's locale
        rl_readline_name = "gpsh";
        rl_attempted_completion_function = CompleteCommand;
        rl_catch_signals = 0;
        rl_getc_function = ReadKey;  // before libedit initialises itself (in using_history)
        using_history();
        stifle_history(1000);
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
            history_file_ = std::string(home) + "/.gpsh_history";
            read_history(history_file_.c_str());
        }
    }

    ~EditedTerminal() override { g_idle = nullptr; }

    std::optional<std::string> Next() override {
        for (;;) {
            g_cancelled = false;
            char* raw = readline(prompt_);
            if (raw == nullptr) {
                std::fputs("\n", stdout);  // Ctrl-D: the shell's own prompt starts on a line of its own
                return std::nullopt;
            }
            std::string line = raw;
            std::free(raw);
            if (g_cancelled) continue;  // Ctrl-C: a new prompt, nothing run or kept
            if (line.find_first_not_of(" \t") != std::string::npos && line != last_) {
                add_history(line.c_str());
                last_ = line;
                // Saved now, so that no way out of gpsh loses it.
                if (!history_file_.empty()) write_history(history_file_.c_str());
            }
            return line;
        }
    }

   private:
    const char* prompt_;
    std::string history_file_;
    std::string last_;
};

}  // namespace

std::unique_ptr<LineSource> TerminalLines(const char* prompt, std::function<std::string()> idle) {
    return std::make_unique<EditedTerminal>(prompt, std::move(idle));
}

}  // namespace gpsh
