// CreateThread, ResumeThread, ExitThread on pthreads.  A thread handle is
// signalled when the thread ends, by returning or by ExitThread.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "events.h"
#include "fault_points.h"
#include "handles.h"

namespace gpcard::standin {
namespace {

// Runs a start routine on a detached pthread and lets other threads wait for its end. CreateThread
// registers the object under a handle and passes the new thread its own shared_ptr, so the object
// lasts until ThreadMain is done. Run holds the routine back until the suspend count is 0, and End
// then sets ended_ for Wait to see. One mutex and one condition variable serve both the start and
// the end.
class Thread : public Waitable {
   public:
    static constexpr ObjectKind kKind = ObjectKind::Thread;
    Thread(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended)
        : Waitable(kKind), start_(start), parameter_(parameter), suspend_count_(suspended ? 1 : 0) {}

    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock lock(mutex_);
        // Nothing resets ended_, so a wait that begins after the end succeeds too.
        return WaitFor(changed_, lock, milliseconds, [this] { return ended_; }) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    // The previous suspend count.
    DWORD Resume() {
        DWORD previous;
        {
            std::lock_guard lock(mutex_);
            previous = suspend_count_;
            // Stops at 0 instead of wrapping: for a suspended thread the first call returns 1 and
            // a second returns 0.
            if (suspend_count_ > 0) --suspend_count_;
        }
        // Only the step from 1 to 0 opens the gate in Run. Callers of Wait may sleep on the same
        // variable, so waking just one could miss Run.
        if (previous == 1) changed_.notify_all();
        return previous;
    }

    void Run() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return suspend_count_ == 0; });
        }
        // Marks the end also when ExitThread unwinds the thread's stack.
        struct EndMark {
            Thread* thread;
            ~EndMark() { thread->End(); }
        } mark{this};
        // Called with mutex_ released, so Wait and Resume stay usable while the routine runs. Its
        // result is dropped.
        start_(parameter_);
    }

   private:
    void End() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    // Guards suspend_count_ and ended_; start_ and parameter_ are const and need no lock.
    std::mutex mutex_;
    std::condition_variable changed_;
    const LPTHREAD_START_ROUTINE start_;
    const LPVOID parameter_;
    DWORD suspend_count_;
    bool ended_ = false;
};

// Thread ids are numbers from this counter, not pthread ids; a creator that passes no thread_id
// uses none up.
constinit std::atomic<DWORD> g_next_thread_id{1};

extern "C" void* ThreadMain(void* argument) {
    // The thread owns one reference to its object for as long as it runs.
    std::shared_ptr<Thread> self(std::move(*static_cast<std::shared_ptr<Thread>*>(argument)));
    // Frees only the emptied heap shared_ptr; the reference itself now lives in self.
    delete static_cast<std::shared_ptr<Thread>*>(argument);
    self->Run();
    return nullptr;
}

}  // namespace
}  // namespace gpcard::standin

using namespace gpcard::standin;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                           DWORD creation_flags, LPDWORD thread_id) {
    GPCARD_FAULT_POINT(CreateThread, ERROR_NOT_ENOUGH_MEMORY, nullptr);
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<Thread> thread;
    std::shared_ptr<Thread>* argument = nullptr;
    try {
        thread = std::make_shared<Thread>(start, parameter, (creation_flags & CREATE_SUSPENDED) != 0);
        argument = new std::shared_ptr<Thread>(thread);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Done before the pthread starts, so a failure here leaves no running thread to undo.
    HANDLE handle = InsertHandle(thread);
    if (handle == nullptr) {
        delete argument;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Nobody joins the pthread; its end is seen through the handle instead.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t id;
    const int failed = pthread_create(&id, &attributes, ThreadMain, argument);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        // ThreadMain never ran, so the argument still belongs to this call and the handle must be
        // withdrawn as well.
        delete argument;
        RemoveHandle(handle, ObjectKind::Thread);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (thread_id != nullptr) *thread_id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

DWORD WINAPI ResumeThread(HANDLE thread) {
    std::shared_ptr<Thread> found = FindHandleOf<Thread>(thread);
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
        // Cannot be mistaken for a previous suspend count, which is 0 or 1 here.
        return static_cast<DWORD>(-1);
    }
    return found->Resume();
}

// The exit code is dropped. With glibc the unwinding runs destructors, first the mark in Run and
// then self in ThreadMain, so End still has a live object. A catch (...) on the way that does not
// rethrow aborts the process.
void WINAPI ExitThread(DWORD) {
    // Unwinds the stack, so the thread's end is marked on the way out.
    pthread_exit(nullptr);
}

}  // extern "C"
