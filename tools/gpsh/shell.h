// One gpsh session: its settings, its SRQ window, and running one line.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "srq_window.h"

namespace gpsh {

enum class Outcome { Ok, Failed, Quit };
enum class DataView { Auto, Text, Hex };

class Shell {
   public:
    explicit Shell(std::ostream& stream) : out(stream) {}

    // Runs one command line.  A command whose name starts with '-' never
    // counts as failed (so a script run with -e can show an expected error).
    Outcome Run(const std::string& line);

    // Notices that arrived without a "srq wait", as lines to show; empty
    // when none came.  For the interactive prompt.
    std::string TakeArrivedNotices();

    // Notes a status a command got: -9 is what every call gives when no card
    // was found when the library was loaded.
    void NoteStatus(int status) {
        last_status = status;
        if (status == -9) no_card_seen = true;
    }

    // A library call that uses the bus, holding the card lock (card_lock.h);
    // `settings` marks a change of the card's timeout or delimiters.  At the
    // terminal the call runs on a thread of its own while gpsh waits for it:
    // Ctrl-C ends the wait at once (nothing is returned), the call finishes
    // in the background and its result is dropped, so whatever it writes into
    // must be its own (captured by value or shared).  A later call waits for
    // it first.
    std::optional<int> Call(std::function<int()> call, bool settings = false);
    // The same for a wait, which holds the caller and not the bus: no lock.
    std::optional<int> Wait(std::function<int()> call);
    // Waits for a call that Ctrl-C left in the background; false when Ctrl-C
    // ends this wait too.
    bool AwaitBackground();

    // The window for gp_srq, made on first use; null when it cannot be made.
    SrqWindow* Window();

    std::ostream& out;
    DataView view = DataView::Auto;
    std::size_t hex_limit = 256;
    bool srq_armed = false;  // armed, and its notice not seen yet
    int own_address = 0;     // the library's own address: 0 until an init gets past its probe
    bool no_card_seen = false;
    std::optional<int> last_status;  // of the command that ran last
    std::string last_error;          // its complaint, when it failed without a status
    bool call_started = true;        // false when Ctrl-C ended the wait for an earlier call

   private:
    struct Background;
    std::optional<int> RunCall(std::function<int()> call, bool lock, bool settings);

    std::unique_ptr<SrqWindow> window_;
    std::shared_ptr<Background> background_;
};

}  // namespace gpsh
