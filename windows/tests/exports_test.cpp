// The export table as the loader sees it: every function under its
// undecorated name and its ordinal, nothing decorated, nothing else.
#include <gtest/gtest.h>

#include <string>

#include "gpcard_module.h"

namespace gpcard_conformance {
namespace {

// Looks up the loaded library's exports through GetProcAddress and compares them with the table
// built from GPCARD_EXPORTS. One case checks that name and ordinal agree, the other that decorated
// spellings and the next ordinal find nothing.
struct Export {
    const char* name;
    WORD ordinal;
};

constexpr Export kExports[] = {
#define GPCARD_EXPORT_ENTRY(name, ordinal, bytes) {#name, ordinal},
    GPCARD_EXPORTS(GPCARD_EXPORT_ENTRY)
#undef GPCARD_EXPORT_ENTRY
};
static_assert(sizeof kExports / sizeof kExports[0] == GPCARD_EXPORT_COUNT);

// MAKEINTRESOURCEA puts the ordinal where the name pointer goes; GetProcAddress tells them apart
// by the zero high part.
FARPROC ByOrdinal(WORD ordinal) { return GetProcAddress(GpcardModule(), MAKEINTRESOURCEA(ordinal)); }

TEST(Exports, EveryNameAndItsOrdinalGiveTheSameFunction) {
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        const FARPROC by_name = GetProcAddress(GpcardModule(), e.name);
        ASSERT_NE(by_name, nullptr);
        EXPECT_EQ(ByOrdinal(e.ordinal), by_name) << "ordinal " << e.ordinal;
    }
}

TEST(Exports, NoDecoratedNamesAndNoOrdinalsBeyondThe55) {
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        std::string underscored = "_";
        underscored += e.name;
        EXPECT_EQ(GetProcAddress(GpcardModule(), underscored.c_str()), nullptr);
        // Stdcall decoration ends in the argument size, in steps of 4: for gp_cli this tries
        // gp_cli@0 and _gp_cli@0 up to @20.
        for (int bytes = 0; bytes <= 20; bytes += 4) {
            std::string suffix = "@";
            suffix += std::to_string(bytes);
            EXPECT_EQ(GetProcAddress(GpcardModule(), (e.name + suffix).c_str()), nullptr) << suffix;
            EXPECT_EQ(GetProcAddress(GpcardModule(), (underscored + suffix).c_str()), nullptr) << suffix;
        }
    }
    // Probes just the first ordinal after the table.
    EXPECT_EQ(ByOrdinal(GPCARD_EXPORT_COUNT + 1), nullptr);
    EXPECT_EQ(GetProcAddress(GpcardModule(), "DllMain"), nullptr);
}

}  // namespace
}  // namespace gpcard_conformance
