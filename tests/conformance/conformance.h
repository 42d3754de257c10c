// The conformance suite's fixture, the same on both back ends: the library
// talks to a scriptable card driver (the kernel-mode test driver under Wine,
// the in-process fake driver on Linux) through the TestDriver of
// test_driver.h; each test starts with no scripts, an empty log and the
// library's own address back at 0.  The cases call the library only through
// Gp() and script the driver in NTSTATUS terms, as a kernel driver ends its
// requests; the Linux adapter hands the fake driver the Win32 error the I/O
// manager makes of each one.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "gpcard_module.h"
#include "request_shapes.h"
#include "test_driver.h"

namespace gpcard_conformance {

using Requests = std::vector<Expected>;

// Both ways a completing request can end, for the cases that must hold on each.
enum class Path { Immediate, Pending };

inline std::string PathName(const ::testing::TestParamInfo<Path>& info) {
    return info.param == Path::Immediate ? "Immediate" : "Pending";
}

inline void PrintTo(Path path, std::ostream* os) { *os << (path == Path::Immediate ? "Immediate" : "Pending"); }

inline Outcome Succeed(Path path, Bytes output = {}) {
    return path == Path::Immediate ? Outcome::Ok(std::move(output)) : Outcome::PendOk(std::move(output));
}

inline Outcome Failing(Path path, int32_t status) {
    return path == Path::Immediate ? Outcome::Fail(status) : Outcome::PendFail(status);
}

// The function numbers the library may use: those of the request table.
inline bool IsCardFunction(uint32_t function) {
    for (const gpcard::RequestShape& shape : gpcard::kRequestShapes)
        if (FunctionOf(shape.code) == function) return true;
    return false;
}

// The device path of the card the library uses (the first one listed).
std::string CardDevicePath();

// The NTSTATUS of an unknown request code, which the I/O manager reports as
// ERROR_INVALID_FUNCTION.
constexpr int32_t kStatusInvalidDeviceRequest = static_cast<int32_t>(0xC0000010u);

inline Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// text's bytes, then NULs up to total bytes.
inline Bytes Text(const char* text, size_t total) {
    Bytes bytes(total, 0);
    std::memcpy(bytes.data(), text, std::min(std::strlen(text), total));
    return bytes;
}

class CardTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(driver.Open()) << "the gpcard test driver is not installed in this prefix";
        ASSERT_TRUE(driver.Reset());
    }
    void TearDown() override {
        // Whatever a case did, the library used only the card's codes.
        for (const Received& r : Log())
            EXPECT_TRUE(IsCardFunction(r.function)) << "function 0x" << std::hex << r.function;
        driver.Reset();
        EXPECT_EQ(Gp().gp_init(0, 0, 0), 0) << "could not put the own address back to 0";
        driver.Reset();
    }

    std::vector<Received> Log() { return driver.Log(); }

    TestDriver driver;
};

template <typename Param>
class CardTestWithParam : public CardTest, public ::testing::WithParamInterface<Param> {};

}  // namespace gpcard_conformance
