// The load step must not depend on the order in which the linker lays out
// the library's objects: .init_array runs in link order, and generators
// differ (Make links a target's own sources first, Ninja last).  So the
// shipped library runs no static initialiser of its own code, and builds
// that link the loader object first and last both find the card.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "card_answers.h"
#include "case_name.h"
#include "gpcard_library.h"
#include "sim_daemon.h"
#include "watchdog.h"

namespace gpcard::integration {
namespace {

struct Build {
    const char* name;
    const char* path;
    bool loader_first;
};

const Build kBuilds[] = {
    {"Shipped", GPCARD_SHARED_LIBRARY, false},
    {"LoaderFirst", GPCARD_LOADER_FIRST_LIBRARY, true},
};

// Every symbol nm finds in the library's full symbol table, name to address.
std::map<std::string, unsigned long long> Symbols(const std::string& path) {
    std::map<std::string, unsigned long long> symbols;
    const std::string command = "nm --defined-only --format=posix '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return symbols;
    std::array<char, 1024> line;
    while (fgets(line.data(), line.size(), pipe) != nullptr) {
        std::istringstream fields(line.data());
        std::string name, type, address;
        if (fields >> name >> type >> address) symbols[name] = std::stoull(address, nullptr, 16);
    }
    if (pclose(pipe) != 0) symbols.clear();
    return symbols;
}

class LoadOrderTest : public ::testing::TestWithParam<Build> {
   protected:
    testing::Watchdog watchdog{::testing::UnitTest::GetInstance()->current_test_info()->name(),
                               std::chrono::seconds(15)};
};

// A static initialiser of library or stand-in code runs before or after the
// loader's constructor by link order alone.  The sanitizers add their own
// module constructors, numbered by priority; those touch no library state.
TEST_P(LoadOrderTest, NoStaticInitialiserOfLibraryCode) {
    const auto symbols = Symbols(GetParam().path);
    ASSERT_FALSE(symbols.empty()) << "nm found no symbols in " << GetParam().path;
    const std::regex initialiser(GPCARD_SANITIZED ? "_GLOBAL__sub_[ID]_(?![0-9]{5}_[0-9]+_).*"
                                                  : "_GLOBAL__sub_[ID]_.*");
    std::vector<std::string> found;
    for (const auto& [name, address] : symbols)
        if (std::regex_match(name, initialiser)) found.push_back(name);
    EXPECT_TRUE(found.empty()) << "static initialisers: " << ::testing::PrintToString(found);
}

TEST_P(LoadOrderTest, FindsTheCard) {
    const Build& build = GetParam();
    // The build really has its loader where it says: the linker lays out
    // .rodata in the same object order as .init_array, so the loader's one
    // constant comes before or after the card's interface class.
    const auto symbols = Symbols(build.path);
    const auto loader = symbols.find("_ZZN12_GLOBAL__N_110ThisModuleEvE6anchor");
    const auto core = symbols.find("_ZN6gpcard19kCardInterfaceClassE");
    ASSERT_NE(loader, symbols.end());
    ASSERT_NE(core, symbols.end());
    EXPECT_EQ(loader->second < core->second, build.loader_first);

    PrivateDirectory directory;
    ASSERT_TRUE(directory.made());
    ASSERT_EQ(::setenv("GPCARD_DEVICE_DIR", directory.path().c_str(), 1), 0);
    SimDaemon daemon(directory.path(), {"--seed", "1"});
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Diagnostics();
    GpcardLibrary gp(build.path);
    ExpectTheMultimeterAnswers(gp);
}

INSTANTIATE_TEST_SUITE_P(Builds, LoadOrderTest, ::testing::ValuesIn(kBuilds), CaseName());

}  // namespace
}  // namespace gpcard::integration
