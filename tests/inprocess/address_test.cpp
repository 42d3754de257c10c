// Address strings into the 16-byte list, and the addressing request.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "card_fixture.h"

namespace gpcard::testing {
namespace {

using standin::test::FailNext;
using standin::test::Service;

struct ParseCase {
    const char* text;
    uint8_t flag;
    int result;
    Bytes list;  // bytes written from the start of the record
};

TEST(ParseAddressList, Grammar) {
    const ParseCase cases[] = {
        {"", 0x80, 0, {0x28, 0x00}},
        {" , ,", 0x80, 0, {0x28, 0x00}},
        {"3", 0x80, 1, {0x83, 0x28, 0x00}},
        {"3", 0x00, 1, {0x03, 0x28, 0x00}},
        {"1,2 3", 0x80, 3, {0x81, 0x82, 0x83, 0x28, 0x00}},
        {" 1,5 12 ", 0x80, 3, {0x81, 0x85, 0x8C, 0x28, 0x00}},
        {" 1,5 12 ", 0x00, 3, {0x01, 0x05, 0x0C, 0x28, 0x00}},
        {"123", 0x80, 2, {0x8C, 0x83, 0x28, 0x00}},
        {"12345", 0x80, 3, {0x8C, 0xA2, 0x85, 0x28, 0x00}},
        {" 5,", 0x80, 1, {0x85, 0x28, 0x00}},
        {"45", 0x80, 1, {0xAD, 0x28, 0x00}},
        {"99", 0x80, 1, {0xE3, 0x28, 0x00}},
        {"07", 0x80, 1, {0x87, 0x28, 0x00}},
        {"1,,2", 0x80, 2, {0x81, 0x82, 0x28, 0x00}},
        {"3,3", 0x80, 2, {0x83, 0x83, 0x28, 0x00}},
    };
    SetOwnAddress(77);  // out of the way of every case
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AddressListRequest list;
        std::memset(list.bytes, 0xEE, sizeof list.bytes);
        EXPECT_EQ(ParseAddressList(c.text, c.flag, list), c.result);
        EXPECT_EQ(Bytes(list.bytes, list.bytes + c.list.size()), c.list);
        for (size_t i = c.list.size(); i < 16; ++i) EXPECT_EQ(list.bytes[i], 0xEE) << i;
    }
    SetOwnAddress(0);
}

TEST(ParseAddressList, RefusalsLeaveNoEndByte) {
    const std::pair<const char*, int> refused[] = {
        {"3a", -1},
        {"3;4", -1},
        {"-3", -1},
        {"3\t4", -1},
        {"\xB3", -1},
        {"0", -2},
        {"5,0", -2},
        {"00", -2},
        // 15 addresses do not fit the 16-byte record with its end and NUL.
        {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", -1},
        {"101112131415161718192021222324", -1},
    };
    SetOwnAddress(0);
    for (auto [text, result] : refused) {
        SCOPED_TRACE(text);
        AddressListRequest list;
        std::memset(list.bytes, 0xEE, sizeof list.bytes);
        EXPECT_EQ(ParseAddressList(text, 0x80, list), result);
        EXPECT_EQ(std::count(list.bytes, list.bytes + 16, AddressListEnd), 0);
    }
}

// The own address is read afresh for each address compared: while another
// thread moves it between 2 and 1, "1,2" can pass, its 1 compared with 2 and
// its 2 with 1, which a parse that read it once could never let through.
TEST(ParseAddressList, ReadsTheOwnAddressForEachAddress) {
    SetOwnAddress(1);
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            SetOwnAddress(2);
            SetOwnAddress(1);
        }
    });
    bool passed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!passed && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 1000 && !passed; ++i) {
            AddressListRequest list{};
            passed = ParseAddressList("1,2", 0x80, list) == 2;
        }
    }
    stop = true;
    mover.join();
    SetOwnAddress(0);
    EXPECT_TRUE(passed);
}

TEST(ParseAddressList, FourteenAddressesFillTheRecordExactly) {
    SetOwnAddress(0);
    AddressListRequest list;
    ASSERT_EQ(ParseAddressList("1 2 3 4 5 6 7 8 9 10 11 12 13 14", 0x80, list), 14);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(list.bytes[i], 0x80 | (i + 1));
    EXPECT_EQ(list.bytes[14], 0x28);
    EXPECT_EQ(list.bytes[15], 0x00);
}

using AddressingTest = CardTest;

TEST_F(AddressingTest, SendsTheListAndReportsItsCount) {
    const struct {
        const char* text;
        int32_t maxlen;
        int count;
        Bytes record;
    } cases[] = {
        {"", 65535, 0, AddressRecord({})},
        {"1,2 3", 65535, 3, AddressRecord({0x81, 0x82, 0x83})},
        {"12,5", 2, 1, AddressRecord({0x8C})},  // cut at the maximum length
        {"123", 2, 1, AddressRecord({0x8C})},
        {"3", 1 << 24, 1, AddressRecord({0x83})},
        // Longer than the bytes copied inline: the rest is copied, and cut, all the same.
        {"1 2 3 4 5 6 7 8 9 10 11 12 13 14", 65535, 14,
         AddressRecord({0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E})},
        {"                                   7 , 9", 65535, 2, AddressRecord({0x87, 0x89})},
        {"                                   7 , 9", 36, 1, AddressRecord({0x87})},
        {"                                7", 32, 0, AddressRecord({})},
        {"                                7", 33, 1, AddressRecord({0x87})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        driver->ClearLog();
        const AddressingResult result = SendAddressList(c.text, c.maxlen, AddressFlag);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.count, c.count);
        EXPECT_EQ(driver->Log(), (std::vector<LoggedRequest>{{IOCTL_GP_SET_ADDRESS_LIST, c.record, 0}}));
    }
}

TEST_F(AddressingTest, RefusesWithoutARequest) {
    const struct {
        const char* text;
        int32_t maxlen;
        int32_t status;
    } cases[] = {
        {"3", 0, -2},     {"", 0, -2},        {"3", -1, -2},     {"3", INT_MIN, -2},
        {"0", 65535, -1}, {"5,0", 65535, -1}, {"3a", 65535, -1}, {nullptr, 65535, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        const AddressingResult result = SendAddressList(c.text, c.maxlen, AddressFlag);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.count, 0);
    }
    EXPECT_TRUE(driver->Log().empty());
}

TEST_F(AddressingTest, NoMemoryForTheCopyGivesMinusThree) {
    FailNext(Service::LocalAlloc, 1);
    EXPECT_EQ(SendAddressList("3", 65535, AddressFlag).status, -3);
    EXPECT_TRUE(driver->Log().empty());
}

TEST_F(AddressingTest, TheCopyNeverReadsPastTheMaximumLength) {
    // An exact-size buffer with no NUL: reading one byte beyond is an overflow.
    // Short and long (past the bytes copied inline), cut at 32 and just after.
    for (const std::string content : {"1,2", "1,2                                   ,4",
                                      "1,2                             ", "1,2                              "}) {
        SCOPED_TRACE(content);
        auto* text = static_cast<char*>(std::malloc(content.size()));
        std::memcpy(text, content.data(), content.size());
        const AddressingResult result = SendAddressList(text, static_cast<int32_t>(content.size()), AddressFlag);
        std::free(text);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.count, content.back() == '4' ? 3 : 2);
    }
}

TEST_F(AddressingTest, FailedRequestGivesItsStatusAndNoAddresses) {
    const std::pair<Outcome, int32_t> cases[] = {
        {Outcome::Fail(ERROR_NOT_READY), 60},           {Outcome::Fail(ERROR_IO_DEVICE), 53},
        {Outcome::Fail(ERROR_INSUFFICIENT_BUFFER), 61}, {Outcome::Fail(ERROR_INVALID_PARAMETER), -9},
        {Outcome::PendFail(ERROR_NOT_READY), 60},
    };
    for (const auto& [outcome, status] : cases) {
        driver->ScriptOnce(IOCTL_GP_SET_ADDRESS_LIST, outcome);
        const AddressingResult result = SendAddressList("3", 65535, AddressFlag);
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.count, 0);
    }
}

TEST_F(AddressingTest, OwnAddressFromInitIsRefusedFromThenOn) {
    driver->Script(IOCTL_GP_INIT, Outcome::Fail(ERROR_NOT_READY));
    EXPECT_EQ(gp_init(21, 0, 0), 60);
    EXPECT_EQ(SendAddressList("21", 65535, AddressFlag).status, -1);
    EXPECT_EQ(SendAddressList("0", 65535, AddressFlag).status, 0);
}

}  // namespace
}  // namespace gpcard::testing
