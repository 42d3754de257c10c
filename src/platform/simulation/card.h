// The simulated card's handles: what CreateFileA opens on the card's device
// path, with the connection behind it, made at its first request.  The
// handle value is a real event's (unique while open; it is also the event
// that requests without one of their own signal, as the file object is on
// Windows), so that every other handle goes on to the real services.
#pragma once

#include <windows.h>

namespace gpcard::simulation {

// The device path that the simulation's SetupAPI lists for the card.
inline constexpr char kCardPath[] = "\\\\.\\gpcard-simulation";

class Card;

// Opens a card handle (no connection yet); INVALID_HANDLE_VALUE with the
// last error set when there is no room or memory.
HANDLE OpenCard(bool overlapped);

// The card of a handle, retained, or null when it is no card handle.
Card* FindCard(HANDLE handle);
void ReleaseCard(Card* card);

BOOL CardControl(Card* card, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                 LPDWORD returned, LPOVERLAPPED overlapped);
BOOL CardResult(Card* card, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
// CancelIo: the requests that the calling thread issued on the handle.
BOOL CardCancelOwn(Card* card);
// CancelIoEx: the requests of that record, or all of them (null).
BOOL CardCancel(Card* card, LPOVERLAPPED overlapped);

// CloseHandle: false when it is no card handle.  Outstanding requests end
// as aborted and the connection closes.
bool CloseCard(HANDLE handle);

// The process is ending (DLL_PROCESS_DETACH with a non-null reserved
// argument): the other threads are gone, perhaps holding locks, so closing a
// card from then on touches no lock, thread or stream, and frees nothing.
void MarkProcessEnding();

}  // namespace gpcard::simulation
