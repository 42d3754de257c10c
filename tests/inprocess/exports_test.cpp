// libgpcard.so exports the bus functions and the message-window calls of the
// export list, and nothing else.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gpcard.h"
#include "gpcard_exports.h"

namespace {

// The list's argument bytes are the prototype's, at 4 bytes a parameter (int,
// pointer or handle) as 32-bit stdcall counts them.
template <class Result, class... Parameters>
constexpr std::size_t ArgumentBytes(Result (*)(Parameters...)) {
    return 4 * sizeof...(Parameters);
}
#define GPCARD_CHECK_BYTES(name, ordinal, bytes) \
    static_assert(ArgumentBytes(&::name) == (bytes), #name ": argument bytes of the export list");
GPCARD_EXPORTS(GPCARD_CHECK_BYTES)
#undef GPCARD_CHECK_BYTES

std::vector<std::string> Expected() {
    std::vector<std::string> names;
#define GPCARD_EXPORT_NAME(name, ordinal, bytes) names.push_back(#name);
    GPCARD_EXPORTS(GPCARD_EXPORT_NAME)
#undef GPCARD_EXPORT_NAME
#define GPCARD_STANDIN_NAME(name) names.push_back(#name);
    GPCARD_STANDIN_EXPORTS(GPCARD_STANDIN_NAME)
#undef GPCARD_STANDIN_NAME
    return names;
}

TEST(Exports, DynamicSymbolTableHoldsExactlyThePublicInterface) {
    const std::string command = "nm -D --defined-only --format=posix " GPCARD_SHARED_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    std::array<char, 512> line;
    while (fgets(line.data(), line.size(), pipe) != nullptr) {
        std::istringstream fields(line.data());
        std::string name, type;
        fields >> name >> type;
        if (type == "T" || type == "D" || type == "B" || type == "W" || type == "R" || type == "V") {
            exported.insert(name.substr(0, name.find('@')));
        }
    }
    ASSERT_EQ(pclose(pipe), 0);
    const std::vector<std::string> listed = Expected();
    const std::set<std::string> expected(listed.begin(), listed.end());
    ASSERT_EQ(expected.size(), listed.size()) << "a name is listed twice";
    EXPECT_EQ(exported, expected);
}

}  // namespace
