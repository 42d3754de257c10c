/*
 * Runs one command line against the session and collects the notices posted to its window. Run
 * splits the line twice, first for the name alone and then with the word limit that the command
 * found asks for, and hands the shell and the arguments to that command. Window makes the window
 * on first use, and TakeArrivedNotices empties it.
 */
#include "shell.h"

#include <cstdint>

#include "commands.h"
#include "format.h"
#include "parser.h"

namespace gpsh {

Outcome Shell::Run(const std::string& line) {
    // Only the name is split here, so an unclosed quote in text to be sent is no error.
    const SplitLine head = SplitWords(line, 1);
    if (!head.error.empty()) {
        out << "error: " << head.error << "\n";
        return Outcome::Failed;
    }
    if (head.words.empty()) return Outcome::Ok;

    std::string name = head.words.front().text;
    const bool tolerate = name.size() > 1 && name[0] == '-' && !head.words.front().quoted;
    if (tolerate) name.erase(0, 1);
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        out << "error: unknown command '" << name << "' (help lists them)\n";
        return tolerate ? Outcome::Ok : Outcome::Failed;
    }
    // A command that sends text splits only the words before it: the text
    // itself goes on as typed, quotes and blanks included.
    const std::size_t words = command->text_after >= 0 ? static_cast<std::size_t>(command->text_after) + 1 : SIZE_MAX;
    SplitLine split = SplitWords(line, words);
    if (!split.error.empty()) {
        out << "error: " << split.error << "\n";
        return Outcome::Failed;
    }
    split.words.erase(split.words.begin());
    // Fewer words than text_after means the line ended early; the command then gets the short
    // list.
    if (command->text_after >= 0 && split.words.size() == static_cast<std::size_t>(command->text_after)) {
        std::string text = TextOf(line, split.rest);
        if (!text.empty()) split.words.push_back(Word{std::move(text), false});
    }
    const Outcome outcome = command->run(*this, split.words);
    out.flush();
    return tolerate && outcome == Outcome::Failed ? Outcome::Ok : outcome;
}

std::string Shell::TakeArrivedNotices() {
    std::string lines;
    if (!window_) return lines;
    // With a timeout of 0, Wait returns without sleeping when no notice is there.
    while (std::optional<WPARAM> code = window_->Wait(0)) {
        lines += "notice: WM_GP_SRQ " + std::to_string(*code) + " (" + NoticeMeaning(*code) + ")\n";
        srq_armed = false;
    }
    return lines;
}

SrqWindow* Shell::Window() {
    // A window whose handle is null is kept, not made again.
    if (!window_) window_ = std::make_unique<SrqWindow>();
    return window_->handle() != nullptr ? window_.get() : nullptr;
}

}  // namespace gpsh
