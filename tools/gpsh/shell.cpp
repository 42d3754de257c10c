#include "shell.h"

#include "commands.h"
#include "format.h"
#include "parser.h"

namespace gpsh {

Outcome Shell::Run(const std::string& line) {
    SplitLine split = SplitWords(line);
    if (!split.error.empty()) {
        out << "error: " << split.error << "\n";
        return Outcome::Failed;
    }
    if (split.words.empty()) return Outcome::Ok;

    std::string name = split.words.front().text;
    const bool tolerate = name.size() > 1 && name[0] == '-' && !split.words.front().quoted;
    if (tolerate) name.erase(0, 1);
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        out << "error: unknown command '" << name << "' (help lists them)\n";
        return tolerate ? Outcome::Ok : Outcome::Failed;
    }
    split.words.erase(split.words.begin());
    const Outcome outcome = command->run(*this, split.words);
    out.flush();
    return tolerate && outcome == Outcome::Failed ? Outcome::Ok : outcome;
}

void Shell::ShowArrivedNotices() {
    if (!window_) return;
    while (std::optional<WPARAM> code = window_->Wait(0)) {
        out << "notice: WM_GP_SRQ " << *code << " (" << NoticeMeaning(*code) << ")\n";
        srq_armed = false;
    }
}

SrqWindow* Shell::Window() {
    if (!window_) window_ = std::make_unique<SrqWindow>();
    return window_->handle() != nullptr ? window_.get() : nullptr;
}

}  // namespace gpsh
