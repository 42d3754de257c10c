// A message window of the calling thread for WM_GP_SRQ, armed with gp_srq
// and read with PeekMessageA against a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "gpcard_library.h"

namespace gpcard::integration {

class SrqWindow {
   public:
    explicit SrqWindow(GpcardLibrary& gp) : gp_(gp), window_(gp.gpcard_create_message_window()) {}
    ~SrqWindow() {
        if (window_ != nullptr) gp_.gpcard_destroy_message_window(window_);
    }
    SrqWindow(const SrqWindow&) = delete;
    SrqWindow& operator=(const SrqWindow&) = delete;

    HWND handle() const { return window_; }

    // gp_srq(window, 1).  Not retried: once an earlier test has turned the
    // notification off (BenchTest::SetUp), its notify thread has ended.
    int Arm() { return gp_.gp_srq(window_, 1); }

    // The next WM_GP_SRQ taken from the queue, or nothing within the limit.
    std::optional<MSG> Next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            MSG message{};
            if (gp_.PeekMessageA(&message, window_, WM_GP_SRQ, WM_GP_SRQ, PM_REMOVE)) return message;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

   private:
    GpcardLibrary& gp_;
    HWND window_;
};

}  // namespace gpcard::integration
