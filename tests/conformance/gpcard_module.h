// gpcard.dll as an application sees it: loaded with LoadLibrary once per
// process (the card is looked up at that moment), every function resolved by
// its name.  The tests call the library only through Gp().
#pragma once

#include <windows.h>

#include "gpcard.h"
#include "gpcard_exports.h"

namespace gpcard_conformance {

struct GpcardApi {
#define GPCARD_API_MEMBER(name, ordinal, bytes) decltype(&::name) name = nullptr;
    GPCARD_EXPORTS(GPCARD_API_MEMBER)
#undef GPCARD_API_MEMBER
};

// The loaded module; nullptr when gpcard.dll could not be loaded.
HMODULE GpcardModule();

// The functions, resolved by name.  Only valid when GpcardModule() is set;
// the test environment makes sure of that before any test runs.
const GpcardApi& Gp();

}  // namespace gpcard_conformance
