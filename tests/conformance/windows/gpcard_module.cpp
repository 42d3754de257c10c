#include "gpcard_module.h"

#include <cstring>

namespace gpcard_conformance {

HMODULE GpcardModule() {
    static const HMODULE module = LoadLibraryA("gpcard.dll");
    return module;
}

namespace {

// FARPROC to the function's own pointer type, without a function-type cast.
template <typename Function>
void Resolve(Function& function, const char* name) {
    const FARPROC address = GetProcAddress(GpcardModule(), name);
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
}

GpcardApi ResolveAll() {
    GpcardApi api;
    if (GpcardModule() == nullptr) return api;
#define GPCARD_API_RESOLVE(name, ordinal, bytes) Resolve(api.name, #name);
    GPCARD_EXPORTS(GPCARD_API_RESOLVE)
#undef GPCARD_API_RESOLVE
    return api;
}

}  // namespace

const GpcardApi& Gp() {
    static const GpcardApi api = ResolveAll();
    return api;
}

}  // namespace gpcard_conformance
