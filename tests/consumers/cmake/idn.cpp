// An outside C++ program, built with find_package(gpcard) and gpcard::gpcard:
// asks the default bench's multimeter at 22 who it is.
#include <gpcard.h>

#include <array>
#include <iostream>
#include <string_view>

int main() {
    std::array<char, 128> answer{};
    int status = gp_wrt("22", "*IDN?");
    if (status == 0) status = gp_red("22", answer.data(), static_cast<unsigned>(answer.size() - 1));
    if (status != 0) {
        std::cerr << "idn_cxx: status " << status << "\n";
        return 1;
    }
    std::cout << answer.data();
    return std::string_view(answer.data()).substr(0, 16) == "GPCARD,DMM-1000," ? 0 : 1;
}
