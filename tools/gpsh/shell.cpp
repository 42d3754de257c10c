/*
 * Runs one command line against the command table and carries the library calls that commands
 * make. Run finds the command by the first word, splits the rest as far as that command asks, and
 * passes it the session itself. With interrupts caught, RunCall puts a call on a detached thread,
 * and background_ holds the one that may be unfinished, so a new call starts only after the old
 * one has ended. Otherwise the call runs directly on the caller's thread.
 */
#include "shell.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "card_lock.h"
#include "commands.h"
#include "format.h"
#include "interrupt.h"
#include "parser.h"

namespace gpsh {

Outcome Shell::Run(const std::string& line) {
    last_status.reset();
    last_error.clear();
    // Just the name for now: how far to split depends on the command, and a stray quote in text to
    // be sent must not fail the line.
    const SplitLine head = SplitWords(line, 1);
    if (!head.error.empty()) {
        out << "error: " << head.error << "\n";
        last_error = head.error;
        return Outcome::Failed;
    }
    if (head.words.empty()) return Outcome::Ok;

    std::string name = head.words.front().text;
    const bool tolerate = name.size() > 1 && name[0] == '-' && !head.words.front().quoted;
    if (tolerate) name.erase(0, 1);
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        out << "error: unknown command '" << name << "' (help lists them)\n";
        last_error = "unknown command '" + name + "'";
        return tolerate ? Outcome::Ok : Outcome::Failed;
    }
    // A command that sends text splits only the words before it: the text
    // itself goes on as typed, quotes and blanks included.
    const std::size_t words = command->text_after >= 0 ? static_cast<std::size_t>(command->text_after) + 1 : SIZE_MAX;
    SplitLine split = SplitWords(line, words);
    if (!split.error.empty()) {
        out << "error: " << split.error << "\n";
        last_error = split.error;
        return Outcome::Failed;
    }
    split.words.erase(split.words.begin());
    if (command->text_after >= 0 && split.words.size() == static_cast<std::size_t>(command->text_after)) {
        std::string text = TextOf(line, split.rest);
        if (!text.empty()) split.words.push_back(Word{std::move(text), false});
    }
    const Outcome outcome = command->run(*this, split.words);
    out.flush();
    return tolerate && outcome == Outcome::Failed ? Outcome::Ok : outcome;
}

// Owned jointly by the shell and the detached thread, so it lasts until both let go, even when the
// wait was given up.
struct Shell::Background {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int result = 0;
};

std::optional<int> Shell::Call(std::function<int()> call, bool settings) {
    return RunCall(std::move(call), true, settings);
}

std::optional<int> Shell::Wait(std::function<int()> call) { return RunCall(std::move(call), false, false); }

std::optional<int> Shell::RunCall(std::function<int()> call, bool lock, bool settings) {
    auto run = [call = std::move(call), lock, settings] {
        std::optional<CardLock> held;
        if (lock) held.emplace();
        const int result = call();
        if (settings && held) held->MarkSettings();
        return result;
    };
    if (!InterruptsCaught()) return run();
    // False while an older call is waited for, so that a command can tell a call that never began
    // from one cut short.
    call_started = false;
    if (!AwaitBackground()) return std::nullopt;
    call_started = true;
    auto job = std::make_shared<Background>();
    std::thread([job, run = std::move(run)] {
        const int result = run();
        std::lock_guard guard(job->mutex);
        job->result = result;
        job->done = true;
        job->ended.notify_all();
    }).detach();
    background_ = job;
    if (!AwaitBackground()) return std::nullopt;
    return job->result;
}

bool Shell::AwaitBackground() {
    if (!background_) return true;
    std::unique_lock guard(background_->mutex);
    while (!background_->done) {
        if (Interrupted()) return false;
        // Ctrl-C does not signal ended, hence the short steps between looks at Interrupted().
        background_->ended.wait_for(guard, std::chrono::milliseconds(20));
    }
    // reset may free the state, so its mutex is let go first.
    guard.unlock();
    background_.reset();
    return true;
}

std::string Shell::TakeArrivedNotices() {
    std::string lines;
    if (!window_) return lines;
    while (std::optional<WPARAM> code = window_->Wait(0)) {
        lines += "notice: WM_GP_SRQ " + std::to_string(*code) + " (" + NoticeMeaning(*code) + ")\n";
        srq_armed = false;
    }
    return lines;
}

SrqWindow* Shell::Window() {
    if (!window_) window_ = std::make_unique<SrqWindow>();
    // The object is kept even when it has no handle, so a failed creation is not tried again.
    return window_->handle() != nullptr ? window_.get() : nullptr;
}

}  // namespace gpsh
