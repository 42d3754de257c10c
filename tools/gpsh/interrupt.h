// Ctrl-C at the terminal.  gpsh catches it there (not in scripts, where it
// ends gpsh as it ends any program): at the prompt it cancels the line, in a
// wait of gpsh's own it ends the wait.  A library call that cannot be cut
// short (a read, gp_wait) runs on: the first Ctrl-C says so, the second
// leaves gpsh with status 130.
#pragma once

namespace gpsh {

void CatchInterrupts();
bool InterruptsCaught();

// True once Ctrl-C was pressed since the last ClearInterrupt.
bool Interrupted();
void ClearInterrupt();

// What a Ctrl-C does right now.
enum class InterruptMode { Flag, Call };
void SetInterruptMode(InterruptMode mode);

// For the length of a wait that looks at Interrupted(): Ctrl-C only sets the flag.
class InterruptibleWait {
   public:
    InterruptibleWait();
    ~InterruptibleWait();
    InterruptibleWait(const InterruptibleWait&) = delete;
    InterruptibleWait& operator=(const InterruptibleWait&) = delete;

   private:
    InterruptMode before_;
};

}  // namespace gpsh
