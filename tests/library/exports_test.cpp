// libgpcard.so exports the 55 bus functions and the message-window calls,
// and nothing else.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The export list holds pairs of ordinal and name, of which the ordinal is dropped. An unreadable
// list gives just the four extra names, which the size check in the test catches.
std::set<std::string> Expected() {
    std::set<std::string> names;
    std::ifstream list(GPCARD_EXPORT_LIST);
    int ordinal;
    std::string name;
    while (list >> ordinal >> name) names.insert(name);
    for (const char* extra : {"gpcard_create_message_window", "gpcard_destroy_message_window", "GetMessageA",
                              "PeekMessageA"}) {
        names.insert(extra);
    }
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
        // The posix format puts the name first and the type letter second; these capitals mark
        // global or weak definitions.
        if (type == "T" || type == "D" || type == "B" || type == "W" || type == "R" || type == "V") {
            // Cuts off a symbol version: "name@@V1" becomes "name", and a name without '@' stays
            // whole.
            exported.insert(name.substr(0, name.find('@')));
        }
    }
    ASSERT_EQ(pclose(pipe), 0);
    const std::set<std::string> expected = Expected();
    // 55 listed functions and 4 message-window calls.
    ASSERT_EQ(expected.size(), 59u);
    EXPECT_EQ(exported, expected);
}

}  // namespace
