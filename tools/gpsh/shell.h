// One gpsh session: its settings, its SRQ window, and running one line.
#pragma once

#include <cstddef>
#include <memory>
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
        if (status == -9) no_card_seen = true;
    }

    // The window for gp_srq, made on first use; null when it cannot be made.
    SrqWindow* Window();

    std::ostream& out;
    DataView view = DataView::Auto;
    std::size_t hex_limit = 256;
    bool srq_armed = false;  // armed, and its notice not seen yet
    int own_address = 0;     // the library's own address: 0 until an init gets past its probe
    bool no_card_seen = false;

   private:
    std::unique_ptr<SrqWindow> window_;
};

}  // namespace gpsh
