// gpsh: an interactive GPIB bus shell over the gpcard library, and a script
// runner for shell scripts and tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "format.h"
#include "gpcard.h"
#include "line_source.h"
#include "shell.h"

namespace {

constexpr const char* kUsage =
    "usage: gpsh [-e] [-q] [-f FILE]\n"
    "  -f FILE  run the commands of FILE (- for standard input)\n"
    "  -e       stop at the first command that fails, with exit status 1\n"
    "  -q       do not echo the commands of a script\n"
    "Without -f, commands come from the terminal, or from standard input when\n"
    "it is not a terminal.  'help' inside gpsh lists the commands.\n";

struct Options {
    const char* file = nullptr;
    bool stop_on_failure = false;
    bool quiet = false;
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-e") == 0) options->stop_on_failure = true;
        else if (std::strcmp(argv[i], "-q") == 0) options->quiet = true;
        else if (std::strcmp(argv[i], "-f") == 0 && i + 1 < argc) options->file = argv[++i];
        else return false;
    }
    return true;
}

void Greet() {
    std::cout << "gpsh: GPIB bus shell; 'help' lists the commands, 'quit' leaves.\n";
    unsigned short first = 0, base = 0, second = 0;
    const int status = gp_cardinfo(&first, &base, &second);
    if (status != 0) {
        std::cout << "gpsh: no card answers: " << gpsh::StatusText(status) << "\n";
#ifndef _WIN32
        std::cout << "gpsh: is gpcard-sim running with the same GPCARD_DEVICE_DIR?\n";
#endif
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    std::FILE* script = nullptr;
    if (options.file != nullptr && std::strcmp(options.file, "-") != 0) {
        script = std::fopen(options.file, "rb");
        if (script == nullptr) {
            std::fprintf(stderr, "gpsh: cannot open %s\n", options.file);
            return 2;
        }
    }
    const bool interactive = options.file == nullptr && gpsh::StdinIsTerminal();
    std::unique_ptr<gpsh::LineSource> lines =
        interactive ? gpsh::TerminalLines("gpsh> ") : gpsh::StreamLines(script ? script : stdin);

    gpsh::Shell shell(std::cout);
    if (interactive) Greet();
    int exit_status = 0;
    while (std::optional<std::string> line = lines->Next()) {
        const bool blank = line->find_first_not_of(" \t") == std::string::npos;
        if (!interactive && !options.quiet && !blank && line->find_first_not_of(" \t") != line->find('#'))
            std::cout << "gpsh> " << *line << "\n";
        const gpsh::Outcome outcome = shell.Run(*line);
        if (interactive) shell.ShowArrivedNotices();
        if (outcome == gpsh::Outcome::Quit) break;
        if (outcome == gpsh::Outcome::Failed && options.stop_on_failure) {
            std::cout << "gpsh: stopped at the failed command\n";
            exit_status = 1;
            break;
        }
    }
    std::cout.flush();
    lines.reset();  // saves the history
    if (script != nullptr) std::fclose(script);
    return exit_status;
}
