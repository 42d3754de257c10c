// The table of gpsh commands.
#pragma once

#include <string>
#include <vector>

#include "parser.h"
#include "shell.h"

namespace gpsh {

struct Command {
    const char* name;
    const char* usage;  // the arguments, as help shows them
    const char* help;   // one line
    Outcome (*run)(Shell&, const std::vector<Word>&);
    // For a command that sends text: how many words come before the text.
    // The text (TextOf) is then the last word, as typed; -1: words only.
    int text_after = -1;
};

const std::vector<Command>& CommandTable();
// By name or alias; null when there is none.
const Command* FindCommand(const std::string& name);

}  // namespace gpsh
