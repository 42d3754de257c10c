/*
 * The C runtime's start-up code, for programs built by msvc-cl.sh: Debian has
 * no MSVC runtime library, so this takes its place.  The runtime's functions
 * themselves come from ucrtbase.dll.  A console program starts here, runs
 * main and exits with its result; the stack-protection cookie and _fltused
 * are what the MSVC ABI's code generation refers to.
 */
#include <stdint.h>
#include <stdlib.h>

int main(void);

uintptr_t __security_cookie = (uintptr_t)0x2B992DDFA232ULL;
int _fltused = 0x9875;

void __fastcall __security_check_cookie(uintptr_t cookie) {
    if (cookie != __security_cookie) abort();
}

void __cdecl mainCRTStartup(void) { exit(main()); }
