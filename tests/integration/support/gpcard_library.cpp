/*
 * Loads the library and fills one function pointer for each export, gathering every missing name
 * into one error text, so that an empty text means complete success.
 */
#include "gpcard_library.h"

namespace gpcard::integration {

GpcardLibrary::GpcardLibrary(const char* path) : library_(path) {
    if (!library_.loaded()) {
        error_ = library_.error();
        return;
    }
#define GPCARD_INTEGRATION_LOOKUP(name, ...)      \
    name = library_.Entry<decltype(name)>(#name); \
    if (name == nullptr) error_ += std::string(error_.empty() ? "" : ", ") + "no entry " #name;
    GPCARD_INTEGRATION_EXPORTS(GPCARD_INTEGRATION_LOOKUP)
#undef GPCARD_INTEGRATION_LOOKUP
}

GpcardLibrary::~GpcardLibrary() = default;

}  // namespace gpcard::integration
