// Message-only windows: each belongs to the thread that made it and posts go
// to that thread's queue.  There are no thread messages and no WM_QUIT.
#include "message_windows.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "object_table.h"
#include "windows.h"

// Gives threads a Windows-style message loop built on a mutex, a deque and a condition variable. A
// window is a table entry that shares its creator's queue, and its HWND is the table value cast to
// a pointer, so it must not be dereferenced. PostMessageA goes from handle to window to queue on
// whichever thread calls it, while GetMessageA and PeekMessageA pass through OwnQueue and read
// just the calling thread's queue. Destroying a window takes it out of the table, then purges its
// messages and wakes a blocked reader.
struct GpcardWindow {};

namespace gpcard::standin {
namespace {

class MessageQueue;

// Shares ownership of the queue, so a post to a window whose thread has ended still finds a live
// queue.
struct Window {
    std::shared_ptr<MessageQueue> queue;
};

class MessageQueue {
   public:
    void Post(const MSG& message) {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        }
        changed_.notify_all();
    }

    // window null: any window of the queue.  wait false: return at once.
    bool Take(MSG* out, HWND window, UINT filter_min, UINT filter_max, bool remove, bool wait);

    void WindowAdded() {
        std::lock_guard lock(mutex_);
        ++windows_;
    }

    void WindowGone(HWND window) {
        {
            std::lock_guard lock(mutex_);
            --windows_;
            // The table hands a freed value out again at once; a message left here would turn up
            // in the next window given the same HWND.
            std::erase_if(messages_, [window](const MSG& m) { return m.hwnd == window; });
        }
        changed_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<MSG> messages_;
    std::size_t windows_ = 0;
};

ObjectTable<Window>& Windows() {
    // Never deleted, so threads still running during static destruction can use the table.
    static auto* table = new ObjectTable<Window>;
    return *table;
}

constinit thread_local std::shared_ptr<MessageQueue> t_queue;

HWND AsHwnd(uintptr_t value) { return reinterpret_cast<HWND>(value); }
uintptr_t Value(HWND window) { return reinterpret_cast<uintptr_t>(window); }

bool Alive(HWND window) { return Windows().Find(Value(window)) != nullptr; }

bool MessageQueue::Take(MSG* out, HWND window, UINT filter_min, UINT filter_max, bool remove, bool wait) {
    // A range of 0 to 0 means no filter; otherwise both ends are included, so 0 to 5 takes message
    // 5 but not 6.
    const bool all = filter_min == 0 && filter_max == 0;
    auto matches = [&](const MSG& m) {
        return (window == nullptr || m.hwnd == window) && (all || (m.message >= filter_min && m.message <= filter_max));
    };
    std::unique_lock lock(mutex_);
    for (;;) {
        auto it = std::find_if(messages_.begin(), messages_.end(), matches);
        if (it != messages_.end()) {
            *out = *it;
            if (remove) messages_.erase(it);
            return true;
        }
        // Nothing can come any more once the window (or every window) is gone.
        if (!wait || (window == nullptr ? windows_ == 0 : !Alive(window))) return false;
        // The mutex stays held from the check above until the wait begins, so WindowGone cannot
        // slip its wake-up in between. Alive takes the table's lock under this mutex, so code
        // holding the table lock must not lock a queue.
        changed_.wait(lock);
    }
}

// The calling thread's queue, for a window of that thread (or null for all).
MessageQueue* OwnQueue(HWND window) {
    if (window == nullptr) return t_queue.get();
    std::shared_ptr<Window> found = Windows().Find(Value(window));
    // Another thread's window is refused like a dead one. The raw pointer stays valid because
    // t_queue holds the queue for this thread.
    if (!found || found->queue != t_queue) return nullptr;
    return t_queue.get();
}

}  // namespace

std::size_t CountWindows() { return Windows().Live(); }

}  // namespace gpcard::standin

using namespace gpcard::standin;

extern "C" {

HWND gpcard_create_message_window(void) {
    try {
        if (!t_queue) t_queue = std::make_shared<MessageQueue>();
        auto window = std::make_shared<Window>();
        window->queue = t_queue;
        t_queue->WindowAdded();
        const uintptr_t value = Windows().Insert(window);
        if (value == 0) {
            // Takes back the count from WindowAdded, or a GetMessageA for all windows would block
            // with none left.
            t_queue->WindowGone(nullptr);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return AsHwnd(value);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL gpcard_destroy_message_window(HWND window) {
    std::shared_ptr<Window> removed = Windows().Remove(Value(window), [](const Window&) { return true; });
    if (!removed) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Must follow the removal: a reader woken while the table still held the window would find it
    // alive and sleep again.
    removed->queue->WindowGone(window);
    return TRUE;
}

BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    std::shared_ptr<Window> found = Windows().Find(Value(window));
    if (!found) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    try {
        found->queue->Post(MSG{window, message, wparam, lparam, GetTickCount(), POINT{0, 0}});
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI GetMessageA(LPMSG msg, HWND window, UINT filter_min, UINT filter_max) {
    MessageQueue* queue = OwnQueue(window);
    // Take also fails when the awaited window, or the thread's last one, is gone. The result is
    // then -1, which is nonzero, so a message loop has to test for it.
    if (msg == nullptr || queue == nullptr || !queue->Take(msg, window, filter_min, filter_max, true, true)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    return TRUE;
}

BOOL WINAPI PeekMessageA(LPMSG msg, HWND window, UINT filter_min, UINT filter_max, UINT remove) {
    MessageQueue* queue = OwnQueue(window);
    if (msg == nullptr || queue == nullptr) {
        // With a null window, a thread that has no queue yet simply has no messages, which is no
        // error.
        if (window != nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return queue->Take(msg, window, filter_min, filter_max, (remove & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

}  // extern "C"
