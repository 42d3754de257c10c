// gpsh: an interactive GPIB bus shell over the gpcard library, and a script
// runner for shell scripts and tests.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "format.h"
#include "gpcard.h"
#include "interrupt.h"
#include "line_source.h"
#include "parser.h"
#include "shell.h"

namespace {

constexpr const char* kUsage =
    "usage: gpsh [-e] [-q] [-f FILE | -c COMMANDS] [-h | --help] [--version]\n"
    "  -f FILE      run the commands of FILE (- for standard input)\n"
    "  -c COMMANDS  run these commands: 'wrt 22 *IDN?; red 22'.  A ';' followed by\n"
    "               a blank (or at the end) ends a command; one followed by anything\n"
    "               else is text, as in 'wrt 7 *CLS;*ESE 1'\n"
    "  -e           stop at the first command that fails\n"
    "  -q           do not echo the commands of a script\n"
    "  -h, --help   this text\n"
    "  --version    gpsh's version\n"
    "Without -f or -c, commands come from the terminal, or from standard input\n"
    "when it is not a terminal.  A script (or -c) exits with status 1 when a\n"
    "command failed, 2 for a bad option or a file that cannot be opened, else 0.\n"
    "'help' inside gpsh lists the commands.\n";

struct Options {
    // Points into argv, as commands does, so nothing is copied or freed; ParseOptions lets at most
    // one of the two be set.
    const char* file = nullptr;
    const char* commands = nullptr;
    bool stop_on_failure = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// False for an unknown option, a missing value, or -f together with -c: a branch whose guard fails
// falls through to the final else. The value is taken as it stands, so `-f -q` names a file called
// -q. A repeated -f replaces the earlier one, and joined flags such as -eq are refused.
bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-e") == 0)
            options->stop_on_failure = true;
        else if (std::strcmp(argv[i], "-q") == 0)
            options->quiet = true;
        else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
            options->help = true;
        else if (std::strcmp(argv[i], "--version") == 0)
            options->version = true;
        else if (std::strcmp(argv[i], "-f") == 0 && i + 1 < argc && !options->commands)
            options->file = argv[++i];
        else if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc && !options->file)
            options->commands = argv[++i];
        else
            return false;
    }
    return true;
}

// The card is looked for once, when the library is loaded (at gpsh's start):
// a card or a gpcard-sim that comes later is not seen until gpsh starts again.
// The statuses are those of a failed request (docs/guarantees.md).
#define GPSH_NO_CARD_STATUSES                                                                \
    "gpsh: no card was found when the library was loaded, so the calls fail (-9 for most,\n" \
    "gpsh: -1 for init and for lcl with no address, -4 for arming srq, 0xFFF7 for the\n"     \
    "gpsh: port calls).  The card is looked for only then: "
// The shared part is a macro because adjacent literals join at compile time; a constant pointer
// could not be joined to the ending each platform needs.
constexpr const char* kNoCardHint =
#ifdef _WIN32
    GPSH_NO_CARD_STATUSES "insert it, then start gpsh again.\n";
#else
    GPSH_NO_CARD_STATUSES
    "start gpcard-sim first (with the\n"
    "gpsh: same GPCARD_DEVICE_DIR), then start gpsh again.\n";
#endif

// Calls gp_cardinfo for its status alone; the three values are dropped. NoteStatus records a -9 in
// no_card_seen, so the loop in main prints the hint before the first prompt.
void Greet(gpsh::Shell& shell) {
    std::cout << "gpsh: GPIB bus shell; 'help' lists the commands, 'quit' leaves.\n";
    unsigned short first = 0, base = 0, second = 0;
    const int status = gp_cardinfo(&first, &base, &second);
    if (status != GPCARD_OK) {
        std::cout << "gpsh: no card answers: " << gpsh::StatusText(status) << "\n";
        shell.NoteStatus(status);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::fputs("gpsh " GPSH_VERSION "\n", stdout);
        return 0;
    }

    std::FILE* script = nullptr;
    if (options.file != nullptr && std::strcmp(options.file, "-") != 0) {
        struct stat st {};
        // A directory opens for reading on some systems, and reads as nothing.
        const bool directory = stat(options.file, &st) == 0 && S_ISDIR(st.st_mode);
        script = directory ? nullptr : std::fopen(options.file, "rb");
        // fopen is not tried for a directory, so errno is set by hand; otherwise the message below
        // would show whatever an earlier call left there.
        if (directory) errno = EISDIR;
        if (script == nullptr) {
            std::fprintf(stderr, "gpsh: cannot open %s: %s\n", options.file, std::strerror(errno));
            return 2;
        }
    }
    // `-f -` counts as a script even when typed at a terminal, because file is then not null: no
    // greeting, and the exit status reports failures.
    const bool interactive = options.file == nullptr && options.commands == nullptr && gpsh::StdinIsTerminal();
    gpsh::Shell shell(std::cout);
    std::vector<std::string> one_liner;
    std::size_t next_command = 0;
    if (options.commands != nullptr) one_liner = gpsh::SplitCommands(options.commands);
    std::unique_ptr<gpsh::LineSource> lines;
    if (interactive) {
        gpsh::CatchInterrupts();
        // The callback refers to shell, which is declared earlier and so outlives lines.
        lines = gpsh::TerminalLines("gpsh> ", [&shell] { return shell.TakeArrivedNotices(); });
    } else if (options.commands == nullptr) {
        lines = gpsh::StreamLines(script ? script : stdin);
    }
    // lines is null only with -c, whose commands come from one_liner; running past its end gives
    // nullopt, which ends the loop like the end of a file.
    auto next = [&]() -> std::optional<std::string> {
        if (lines) return lines->Next();
        if (next_command < one_liner.size()) return one_liner[next_command++];
        return std::nullopt;
    };

    if (interactive) Greet(shell);
    // A failure in a script names its file and line, as a compiler does.
    const char* script_name = options.file == nullptr               ? (options.commands == nullptr ? "stdin" : nullptr)
                              : std::strcmp(options.file, "-") == 0 ? "stdin"
                                                                    : options.file;
    long line_number = 0;
    bool hinted = false;
    bool any_failed = false;
    int exit_status = 0;
    for (;;) {
        // Tested at the top of the loop so that the hint follows Greet or the command that met the
        // -9. Flushing cout first puts that command's output ahead of the hint, which goes through
        // C stdio.
        if (!hinted && shell.no_card_seen) {
            std::cout.flush();
            std::fputs(kNoCardHint, interactive ? stdout : stderr);
            std::fflush(interactive ? stdout : stderr);
            hinted = true;
        }
        // A Ctrl-C from the previous command would otherwise cancel the line about to be typed.
        gpsh::ClearInterrupt();
        std::optional<std::string> line = next();
        if (!line) break;
        // Blank and comment lines count too, so the number matches the file.
        ++line_number;
        const bool blank = line->find_first_not_of(" \t") == std::string::npos;
        if (!interactive && !options.quiet && !blank && line->find_first_not_of(" \t") != line->find('#'))
            std::cout << "gpsh> " << *line << "\n";
        // Cleared again, or a Ctrl-C left over from reading the line could end this command's
        // first wait.
        gpsh::ClearInterrupt();
        const gpsh::Outcome outcome = shell.Run(*line);
        if (interactive) std::cout << shell.TakeArrivedNotices();
        std::cout.flush();
        if (outcome == gpsh::Outcome::Quit) break;
        if (outcome == gpsh::Outcome::Failed) {
            if (!interactive && script_name != nullptr) {
                // A failed line holds at least one non-blank, so neither search misses. For `  wrt
                // 22 x ` from is 2 and to is 9, which gives the 8 characters of `wrt 22 x`.
                const std::size_t from = line->find_first_not_of(" \t");
                const std::size_t to = line->find_last_not_of(" \t");
                std::fprintf(
                    stderr, "%s:%ld: %s: %s\n", script_name, line_number, line->substr(from, to - from + 1).c_str(),
                    shell.last_status ? gpsh::StatusText(*shell.last_status).c_str() : shell.last_error.c_str());
            }
            any_failed = true;
            if (options.stop_on_failure) {
                std::cout << "gpsh: stopped at the failed command\n";
                exit_status = 1;
                break;
            }
        }
    }
    // A script tells its caller that something failed; at the terminal the
    // person has seen it.
    if (!interactive && any_failed) exit_status = 1;
    // A call that Ctrl-C left in the background ends before gpsh does; another
    // Ctrl-C leaves at once.
    gpsh::ClearInterrupt();
    // 130 is the shells' status for a program ended by Ctrl-C (128 + SIGINT's 2). _Exit runs no
    // destructors or exit handlers, which could otherwise tear down what the call still running on
    // its thread uses.
    if (!shell.AwaitBackground()) std::_Exit(130);
    std::cout.flush();
    // Let go before the file it was made from is closed.
    lines.reset();
    if (script != nullptr) std::fclose(script);
    return exit_status;
}
