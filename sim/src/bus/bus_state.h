// What the card and its bus hold between requests, shared by every
// connection: the instruments with their remote/local state, the address
// list, REN and lockout, the settings, the register file and notification.
// Guarded by the Bus's lock; operations see it only while they hold it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "instrument.h"

namespace gpsim {

enum class RemoteState { Local, Remote, LocalLockout, RemoteLockout };
const char* RemoteStateName(RemoteState s);

struct DeviceSlot {
    Instrument instrument;
    RemoteState remote = RemoteState::Local;
};

// The card's register file: 16 bytes from the port base.  Offset 2 reads the
// bus lines (bit 0 SRQ, bit 1 REN, bit 2 local lockout) and ignores writes;
// writing 0x10 at offset 6 sends go-to-local to the addressed listeners.
constexpr uint16_t kRegisterCount = 16;
constexpr uint16_t kBusLinesRegister = 2;
constexpr uint16_t kLocalRegister = 6;
constexpr uint8_t kGoToLocalValue = 0x10;

struct CardConfig {
    uint16_t port_base = 0x2E0;
    uint16_t second_word = 11;  // the card's interrupt line
    uint32_t timeout_ms = 10000;
};

struct BusState {
    explicit BusState(const CardConfig& c) : config(c), timeout_ms(c.timeout_ms) {}

    CardConfig config;
    std::map<int, DeviceSlot> devices;
    // The same devices in address order, for what visits every one of them
    // on each request (advancing time, SRQ, the next event): a plain walk.
    std::vector<DeviceSlot*> slots;
    uint16_t own_address = 0;
    std::vector<uint8_t> address_list;  // the entries, without the end byte
    bool ren = false;
    bool lockout = false;
    uint32_t timeout_ms;           // 0: no limit
    uint32_t settle_delay_ms = 0;  // before every write and read
    uint32_t write_delimiter = 0;
    uint32_t read_delimiter = 0;
    bool notify_on = false;
    uint64_t notify_off_count = 0;  // answers held notify waits with 4
    uint64_t clear_count = 0;       // interface clears, which end staged transfers
    std::array<uint8_t, kRegisterCount> registers{};
    bool stopping = false;
    // The notes of outcomes and the devices' accounts of what they received
    // are made only for the trace: without it a request builds no text.
    bool describe = true;

    DeviceSlot* Find(int address);
    // Entries with the listener flag, in list order.
    std::vector<int> Listeners() const;
    // The first listed entry with the flag: the device that talks on a read.
    std::optional<int> Talker() const;
    bool SrqAsserted() const;
    void Advance(TimePoint now);
    TimePoint NextEvent() const;
    // A device addressed to listen goes remote while REN is asserted.
    void AddressedToListen(DeviceSlot& slot);
    void GoToLocal(DeviceSlot& slot);
    std::string DescribeList() const;
};

}  // namespace gpsim
