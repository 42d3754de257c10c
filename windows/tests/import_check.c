/*
 * Linked against an import library of gpcard.dll (libgpcard.a or
 * gpcard.lib), not loaded by hand: every function of the header must resolve
 * at link time, and at run time each import must be bound to the export of
 * the same name.  Exit code 0 when all of them are.
 */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "gpcard.h"
#include "gpcard_exports.h"

typedef void (*AnyFunction)(void);

typedef struct Import {
    const char *name;
    AnyFunction thunk;
} Import;

static const Import kImports[] = {
#define IMPORT_ENTRY(name, ordinal, bytes) {#name, (AnyFunction)name},
    GPCARD_EXPORTS(IMPORT_ENTRY)
#undef IMPORT_ENTRY
};

/* The import thunk is "jmp [slot]": FF 25 and the slot's address (32-bit) or
   its distance from the next instruction (64-bit).  The slot holds the
   address that the loader bound. */
static const void *BoundAddress(AnyFunction thunk) {
    const unsigned char *code;
    int displacement;
    const void *const *slot;
    memcpy(&code, &thunk, sizeof code);
    if (code[0] != 0xFF || code[1] != 0x25) return NULL;
    memcpy(&displacement, code + 2, sizeof displacement);
#ifdef _WIN64
    slot = (const void *const *)(code + 6 + displacement);
#else
    slot = (const void *const *)(ULONG_PTR)(unsigned)displacement;
#endif
    return *slot;
}

int main(void) {
    const HMODULE module = GetModuleHandleA("gpcard.dll");
    const unsigned char one[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F};
    double value = 0;
    int failures = 0;
    size_t i;

    if (module == NULL) {
        fprintf(stderr, "import_check: gpcard.dll was not loaded with the program\n");
        return 1;
    }
    for (i = 0; i < sizeof kImports / sizeof kImports[0]; ++i) {
        const FARPROC exported = GetProcAddress(module, kImports[i].name);
        const void *bound = BoundAddress(kImports[i].thunk);
        if (exported == NULL || bound == NULL || memcmp(&bound, &exported, sizeof bound) != 0) {
            fprintf(stderr, "import_check: %s is not bound to gpcard.dll's export of that name\n", kImports[i].name);
            ++failures;
        }
    }
    gp_strtodbl(one, &value);
    if (value != 1.0) {
        fprintf(stderr, "import_check: gp_strtodbl through the import gave %g\n", value);
        ++failures;
    }
    printf("import_check: %d of %u imports bound correctly\n", (int)(sizeof kImports / sizeof kImports[0]) - failures,
           (unsigned)(sizeof kImports / sizeof kImports[0]));
    return failures == 0 ? 0 : 1;
}
