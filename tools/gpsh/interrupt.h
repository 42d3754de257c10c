// Ctrl-C at the terminal.  gpsh catches it there (not in scripts, where it
// ends gpsh as it ends any program): at the prompt it cancels the line, in a
// wait of gpsh's own it ends the wait, and during a library call it brings the
// prompt back at once while the call finishes in the background (Shell::Call).
// gpsh stays, with its armed notice, however often Ctrl-C is pressed.
#pragma once

namespace gpsh {

void CatchInterrupts();
bool InterruptsCaught();

// True once Ctrl-C was pressed since the last ClearInterrupt.
bool Interrupted();
void ClearInterrupt();

}  // namespace gpsh
