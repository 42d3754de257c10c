// The Windows services the library is written against: the real headers on
// Windows, the stand-in elsewhere.  Library code includes only this.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>
#else
#include "standin/windows.h"
#endif
