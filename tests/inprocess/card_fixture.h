// A loaded library with one fake card: each test gets a fresh driver, a fresh
// load step and the own address back at 0.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>

#include "addressing/address_list.h"
#include "channel/device.h"
#include "fake_driver.h"
#include "gpcard.h"
#include "platform/standin/driver.h"
#include "platform/standin/test_hooks.h"
#include "protocol.h"

namespace gpcard::testing {

inline const char* kCardPath = "\\\\?\\root#gpcard#0000#{8286af40-9c5e-11d3-a2e3-0008c76b2933}";

// The 16-byte address list as the library sends it: the bytes, then zeros.
inline Bytes AddressRecord(std::initializer_list<uint8_t> addresses) {
    Bytes record(16, 0);
    size_t i = 0;
    for (uint8_t a : addresses) record[i++] = a;
    record[i] = AddressListEnd;
    return record;
}

inline Bytes Le32Bytes(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

inline LoggedRequest Addressing(std::initializer_list<uint8_t> addresses) {
    return {IOCTL_GP_SET_ADDRESS_LIST, AddressRecord(addresses), 0};
}

inline bool operator==(const LoggedRequest& a, const LoggedRequest& b) {
    return a.code == b.code && a.input == b.input && a.outputSize == b.outputSize;
}

inline void PrintTo(const LoggedRequest& r, std::ostream* os) {
    *os << std::hex << "{0x" << r.code << ", [";
    for (auto b : r.input) *os << " " << unsigned(b);
    *os << " ], out " << std::dec << r.outputSize << "}";
}

// Keeps sockets of a real driver directory out of the tests.
inline void UseEmptyDeviceDirectory() {
    static const std::string dir = [] {
        char templ[] = "/tmp/gpcard-test-XXXXXX";
        const char* made = mkdtemp(templ);
        return std::string(made != nullptr ? made : "/nonexistent");
    }();
    setenv("GPCARD_DEVICE_DIR", dir.c_str(), 1);
}

// A loaded library over one in-process driver of the test's choosing.
template <class Driver>
class LoadedCard : public ::testing::Test {
   protected:
    void SetUp() override {
        UseEmptyDeviceDirectory();
        standin::UnregisterAllDevices();
        standin::test::ClearFaults();
        driver = std::make_shared<Driver>();
        standin::RegisterDevice(kCardInterfaceClass, kCardPath, driver);
        SetOwnAddress(0);
        DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
        ASSERT_NE(g_hDevice, nullptr);
        ASSERT_NE(g_hDevice, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        standin::UnregisterAllDevices();
        standin::test::ClearFaults();
    }

    std::shared_ptr<Driver> driver;
};

class CardTest : public LoadedCard<FakeDriver> {
   protected:
    std::vector<LoggedRequest> Log() const { return driver->Log(); }
};

}  // namespace gpcard::testing
