// The Windows services the library is written against: the real headers on
// Windows, the stand-in elsewhere.  Library code includes only this.  The
// simulation build of gpcard.dll compiles the library with
// GPCARD_SIMULATED_CARD: its card's few device entry points are those of
// simulation/entries.h, over TCP to gpcard-sim; everything else stays Windows'.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>
#ifdef GPCARD_SIMULATED_CARD
#include "simulation/win32_names.h"
#endif
#else
#include "standin/windows.h"
#endif
