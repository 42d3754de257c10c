/*
 * Steps driver requests against one bus state guarded by a single mutex, and builds the requests
 * for registers, bus management and settings. Start gives an operation its first step; Continue,
 * ContinueAll or Finish step it again until it has an outcome or its deadline passes. All four
 * advance the devices to the current time before stepping, so a step sees them as of now. An
 * operation that finishes is followed by Changed, which raises version_ and wakes the callers
 * asleep in Finish. The factories capture their arguments and touch the state only through the
 * reference their lambdas are given.
 */
#include "bus.h"

#include <algorithm>
#include <cstdio>

#include "bus_ops.h"
#include "delimiters.h"
#include "hex_text.h"
#include "protocol.h"

namespace gpsim {

const char* RemoteStateName(RemoteState s) {
    switch (s) {
        case RemoteState::Local:
            return "local";
        case RemoteState::Remote:
            return "remote";
        case RemoteState::LocalLockout:
            return "local with lockout";
        case RemoteState::RemoteLockout:
            return "remote with lockout";
    }
    return "?";
}

DeviceSlot* BusState::Find(int address) {
    auto it = devices.find(address);
    return it == devices.end() ? nullptr : &it->second;
}

std::vector<int> BusState::Listeners() const {
    std::vector<int> out;
    for (uint8_t b : address_list)
        if (b & gpcard::AddressFlag) out.push_back(b & gpcard::AddressValueMask);
    return out;
}

// The first flagged entry of the list. Listeners reads the same flagged entries, so whether an
// address talks or listens depends on the request that uses the list.
std::optional<int> BusState::Talker() const {
    for (uint8_t b : address_list)
        if (b & gpcard::AddressFlag) return b & gpcard::AddressValueMask;
    return std::nullopt;
}

bool BusState::SrqAsserted() const {
    return std::any_of(slots.begin(), slots.end(),
                       [](const DeviceSlot* d) { return d->instrument.RequestingService(); });
}

void BusState::Advance(TimePoint now) {
    for (DeviceSlot* slot : slots) slot->instrument.Advance(now);
}

TimePoint BusState::NextEvent() const {
    TimePoint next = TimePoint::max();
    for (const DeviceSlot* slot : slots) next = std::min(next, slot->instrument.NextEvent());
    return next;
}

// With REN off a device keeps its state. Otherwise it goes remote, and lockout carries over:
// LocalLockout becomes RemoteLockout, and Local does too once LLO has been sent.
void BusState::AddressedToListen(DeviceSlot& slot) {
    if (!ren) return;
    if (slot.remote == RemoteState::Local) slot.remote = lockout ? RemoteState::RemoteLockout : RemoteState::Remote;
    if (slot.remote == RemoteState::LocalLockout) slot.remote = RemoteState::RemoteLockout;
}

// Leaves lockout in force: a locked-out device goes to LocalLockout, so that the next addressing
// brings it back to RemoteLockout, not plain Remote.
void BusState::GoToLocal(DeviceSlot& slot) {
    slot.remote = (slot.remote == RemoteState::RemoteLockout || slot.remote == RemoteState::LocalLockout)
                      ? RemoteState::LocalLockout
                      : RemoteState::Local;
}

// Unflagged entries get a "p": a flagged 5 followed by an unflagged 7 reads "[5,7p]".
std::string BusState::DescribeList() const {
    if (address_list.empty()) return "[]";
    std::string out = "[";
    for (size_t i = 0; i < address_list.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(address_list[i] & gpcard::AddressValueMask);
        if (!(address_list[i] & gpcard::AddressFlag)) out += "p";
    }
    return out + "]";
}

Outcome Operation::Expire(BusState&, TimePoint) { return Outcome::Fail(gpcard::driver_error::kIoDevice, "timeout"); }

// Stops at the first address without a device. The slots found before it stay in the result, so
// callers must look at failure before they use slots. An empty input gives no slots and no
// failure.
Addressed ResolveAddresses(BusState& s, const std::vector<int>& addresses) {
    Addressed a;
    for (int address : addresses) {
        DeviceSlot* slot = s.Find(address);
        if (!slot) {
            a.failure = Outcome::Fail(gpcard::driver_error::kNotReady, "no device at " + std::to_string(address));
            return a;
        }
        a.slots.push_back(slot);
    }
    return a;
}

// Unlike ResolveAddresses, treats an empty set as an error, also when the list holds nothing but
// unflagged entries.
Addressed ResolveListeners(BusState& s) {
    auto listeners = s.Listeners();
    if (listeners.empty()) {
        Addressed a;
        a.failure = Outcome::Fail(gpcard::driver_error::kNotReady, "no listener addressed");
        return a;
    }
    return ResolveAddresses(s, listeners);
}

std::string AddressText(const std::vector<DeviceSlot*>& slots) {
    std::string out;
    for (auto* slot : slots) {
        if (!out.empty()) out += ",";
        out += std::to_string(slot->instrument.address());
    }
    return out;
}

// Adding a large delay to t could overflow the clock's representation, so a delay that reaches the
// remaining room becomes TimePoint::max(), which as a deadline or wake time means never.
TimePoint AfterMs(TimePoint t, uint64_t ms) {
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::max() - t).count();
    if (ms >= static_cast<uint64_t>(room)) return TimePoint::max();
    return t + std::chrono::milliseconds(ms);
}

Bus::Bus(const Bench& bench, uint64_t seed, CardConfig config) : state_(config) {
    for (const auto& b : bench.instruments)
        state_.devices.emplace(b.address, DeviceSlot{Instrument(b.device, b.address, seed), RemoteState::Local});
    // The pointers are taken in a second pass, once every device is in the map. They point into
    // devices, whose elements must stay in place for the life of the bus.
    for (auto& [address, slot] : state_.devices) state_.slots.push_back(&slot);
}

// The step comes first, so an answer that is ready at the very deadline still wins over the
// timeout.
std::optional<Outcome> Bus::StepOrExpire(Operation& op, TimePoint now) {
    std::optional<Outcome> r = op.Step(state_, now);
    if (!r && now >= op.deadline) r = op.Expire(state_, now);
    return r;
}

void Bus::Changed() {
    ++version_;
    NoteService();
    // The loop keeps its waiting operations itself; only Finish sleeps here.
    if (finishing_ > 0) changed_.notify_all();
}

// Packs what service-request waits depend on into one number: SRQ is bit 0, notification bit 1,
// the stop bit 2, and the count of notify-offs starts at bit 4. A count of 3 with SRQ and
// notification on gives 48 + 1 + 2 = 51. Keeping the count means that an off followed by an on
// still differs from the last value seen.
void Bus::NoteService() {
    const uint64_t seen = (state_.notify_off_count << 4) | (state_.SrqAsserted() ? 1u : 0u) |
                          (state_.notify_on ? 2u : 0u) | (state_.stopping ? 4u : 0u);
    if (seen == service_seen_) return;
    service_seen_ = seen;
    ++service_version_;
}

// Advancing first lets SRQ raised by a device show up in service_version. version_ itself does not
// move here, so a change that a device makes by passage of time is not counted in it.
Bus::Versions Bus::Observe() {
    std::lock_guard lock(mutex_);
    state_.Advance(Clock::now());
    NoteService();  // a device may have raised SRQ of its own accord
    uint64_t output_version = 0;
    for (const DeviceSlot* slot : state_.slots) output_version += slot->instrument.output_changes();
    return {version_, service_version_, output_version, state_.NextEvent(), state_.stopping};
}

std::optional<Outcome> Bus::Start(Operation& op) {
    std::lock_guard lock(mutex_);
    const TimePoint now = Clock::now();
    // A plain load and store suffice because writers hold mutex_; the atomics serve Started, which
    // reads without the lock.
    start_count_.store(start_count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    last_start_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    state_.Advance(now);
    if (state_.stopping) return Outcome::Fail(gpcard::driver_error::kOperationAborted, "card stopping");
    auto r = op.Step(state_, now);
    // Called even when the operation is left waiting, since its first step may already have
    // altered the bus. The deadline is not checked in Start; that is left to Continue, ContinueAll
    // or Finish.
    Changed();
    return r;
}

Outcome Bus::Finish(Operation& op, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const TimePoint now = Clock::now();
        state_.Advance(now);
        if (state_.stopping || stop.stop_requested())
            return Outcome::Fail(gpcard::driver_error::kOperationAborted, "aborted");
        if (std::optional<Outcome> r = StepOrExpire(op, now)) {
            Changed();
            return *r;
        }
        // Sleeps until the earliest of the operation's deadline, its own wake time and the next
        // device event, but for no more than ten seconds, which also keeps TimePoint::max() out of
        // the wait.
        const TimePoint wake = std::min({op.deadline, op.wake, state_.NextEvent(), now + std::chrono::seconds(10)});
        // Taken under the lock that the wait releases, as is the finishing_ increment, so a change
        // made once the lock is free is both notified and seen by the predicate. A stop request
        // ends the wait as well, and the top of the loop turns it into the abort.
        const uint64_t seen = version_;
        ++finishing_;
        changed_.wait_until(lock, stop, wake, [&] { return version_ != seen || state_.stopping; });
        --finishing_;
    }
}

std::optional<Outcome> Bus::Continue(Operation& op) {
    std::lock_guard lock(mutex_);
    const TimePoint now = Clock::now();
    state_.Advance(now);
    if (state_.stopping) return Outcome::Fail(gpcard::driver_error::kOperationAborted, "card stopping");
    std::optional<Outcome> r = StepOrExpire(op, now);
    // Only a finished operation counts as a change. Counting steps that found nothing would make
    // each waiting operation a reason to step the others again.
    if (r) Changed();
    return r;
}

TimePoint Bus::ContinueAll(const std::vector<Operation*>& ops, std::vector<std::optional<Outcome>>& results) {
    std::lock_guard lock(mutex_);
    const TimePoint now = Clock::now();
    state_.Advance(now);
    results.assign(ops.size(), std::nullopt);
    TimePoint wake = TimePoint::max();
    bool changed = false;
    for (size_t i = 0; i < ops.size(); ++i) {
        Operation& op = *ops[i];
        std::optional<Outcome> r;
        // Unchanged alone is not enough: an operation past its deadline must still be stepped to
        // expire. When the step is skipped, op.wake keeps the value of the last step and still
        // counts towards the returned time.
        if (!state_.stopping && now < op.deadline && op.Unchanged(state_, now)) {
            wake = std::min({wake, op.deadline, op.wake});
            continue;
        }
        ++continued_;
        if (state_.stopping) {
            r = Outcome::Fail(gpcard::driver_error::kOperationAborted, "card stopping");
        } else {
            r = StepOrExpire(op, now);
        }
        if (r) {
            results[i] = std::move(r);
            changed = true;
        } else {
            wake = std::min({wake, op.deadline, op.wake});
        }
    }
    // One change for the whole batch. Operations earlier in ops are not stepped again for what
    // later ones did; the raised version_ tells the caller that another pass may be due.
    if (changed) Changed();
    return std::min(wake, state_.NextEvent());
}

void Bus::SetDescribing(bool on) {
    std::lock_guard lock(mutex_);
    state_.describe = on;
    for (auto& [address, slot] : state_.devices) slot.instrument.SetDescribing(on);
}

// Nothing here resets stopping, so later calls to Start fail too. Changed wakes the callers in
// Finish and moves both version counters.
void Bus::Shutdown() {
    std::lock_guard lock(mutex_);
    state_.stopping = true;
    Changed();
}

// ---- card information and registers ----

OperationPtr Bus::GetResource() {
    return Immediate([](BusState& s, TimePoint) {
        // Value-initialised, so that fields not set below go out as zero bytes.
        gpcard::CardResource record{};
        record.portBase = gpcard::Le16::From(s.config.port_base);
        record.secondWord = gpcard::Le16::From(s.config.second_word);
        return Outcome::Ok(std::string(reinterpret_cast<const char*>(&record), sizeof record));
    });
}

namespace {

// The whole access must fit: two bytes at the last register are refused. The subtraction is done
// in int so that a port below the base turns negative instead of wrapping round.
std::optional<uint16_t> RegisterOffset(const BusState& s, uint16_t port, int width) {
    const int offset = static_cast<int>(port) - static_cast<int>(s.config.port_base);
    if (offset < 0 || offset + width > kRegisterCount) return std::nullopt;
    return static_cast<uint16_t>(offset);
}

// The bus lines register is worked out at each read and never stored: SRQ is 1, REN 2, lockout 4,
// so SRQ with REN reads 3.
uint8_t ReadRegister(const BusState& s, uint16_t offset) {
    if (offset == kBusLinesRegister)
        return static_cast<uint8_t>((s.SrqAsserted() ? 1 : 0) | (s.ren ? 2 : 0) | (s.lockout ? 4 : 0));
    return s.registers[offset];
}

// Passes over listeners that have no device, where the GoToLocal request would fail.
void GoToLocalListeners(BusState& s) {
    for (int address : s.Listeners())
        if (DeviceSlot* slot = s.Find(address)) s.GoToLocal(*slot);
}

// Writes to the bus lines register are dropped, as its value is computed. The go-to-local value is
// stored like any other and acts on each write, not on a change.
void WriteRegister(BusState& s, uint16_t offset, uint8_t value) {
    if (offset == kBusLinesRegister) return;
    s.registers[offset] = value;
    if (offset == kLocalRegister && value == kGoToLocalValue) GoToLocalListeners(s);
}

using gptext::Hex;

}  // namespace

OperationPtr Bus::InPort(uint16_t port, int width) {
    return Immediate([port, width](BusState& s, TimePoint) {
        auto offset = RegisterOffset(s, port, width);
        if (!offset)
            return Outcome::Fail(gpcard::driver_error::kInvalidParameter,
                                 "port " + Hex(port) + " is outside the card's registers");
        std::string r;
        unsigned value = 0;
        for (int i = 0; i < width; ++i) {
            uint8_t b = ReadRegister(s, static_cast<uint16_t>(*offset + i));
            r += static_cast<char>(b);
            // The lowest port is the low byte: registers 0x34, 0x12 give the bytes in that order
            // and 0x1234 in the note.
            value |= unsigned(b) << (8 * i);
        }
        if (!s.describe) return Outcome::Ok(r);
        return Outcome::Ok(r, "port " + Hex(port) + " = " + Hex(value));
    });
}

OperationPtr Bus::OutPort(uint16_t port, uint16_t value, int width) {
    return Immediate([port, value, width](BusState& s, TimePoint) {
        auto offset = RegisterOffset(s, port, width);
        if (!offset)
            return Outcome::Fail(gpcard::driver_error::kInvalidParameter,
                                 "port " + Hex(port) + " is outside the card's registers");
        // The range was checked for the full width, so a refused access writes nothing. A 16-bit
        // 0x1234 puts 0x34 in the first register and 0x12 in the next.
        for (int i = 0; i < width; ++i)
            WriteRegister(s, static_cast<uint16_t>(*offset + i), static_cast<uint8_t>(value >> (8 * i)));
        if (!s.describe) return Outcome::Ok();
        std::string note = "port " + Hex(port) + " := " + Hex(width == 1 ? (value & 0xFFu) : value);
        // Picks the byte that landed on kLocalRegister: if the access starts one register below
        // it, that is value >> 8. The condition has to match the one in WriteRegister for the note
        // to be true.
        if (*offset <= kLocalRegister && kLocalRegister < *offset + width &&
            static_cast<uint8_t>(value >> (8 * (kLocalRegister - *offset))) == kGoToLocalValue)
            note += ", go to local " + s.DescribeList();
        return Outcome::Ok({}, note);
    });
}

OperationPtr Bus::GetMyAddress() {
    return Immediate([](BusState& s, TimePoint) {
        // Four bytes with the upper two zero: address 5 answers 05 00 00 00.
        std::string r(4, '\0');
        r[0] = static_cast<char>(s.own_address & 0xFF);
        r[1] = static_cast<char>(s.own_address >> 8);
        return Outcome::Ok(r, std::to_string(s.own_address));
    });
}

// ---- bus management ----

namespace {

// Drops the address list and any input the devices have pending, but leaves REN, lockout and the
// remote states alone. Init resets those itself.
void ClearInterface(BusState& s) {
    s.address_list.clear();
    ++s.clear_count;
    for (auto& [address, slot] : s.devices) slot.instrument.AbortInput();
}

}  // namespace

OperationPtr Bus::Init(uint16_t own_address) {
    return Immediate([own_address](BusState& s, TimePoint) {
        s.own_address = own_address;
        ClearInterface(s);
        s.ren = false;
        s.lockout = false;
        // Set directly because GoToLocal would keep a locked-out device in LocalLockout. Timeout,
        // settle delay and delimiters are not touched.
        for (auto& [address, slot] : s.devices) slot.remote = RemoteState::Local;
        return Outcome::Ok({}, "own address " + std::to_string(own_address) + ", interface clear, REN off");
    });
}

OperationPtr Bus::InterfaceClear() {
    return Immediate([](BusState& s, TimePoint) {
        ClearInterface(s);
        return Outcome::Ok({}, "IFC");
    });
}

OperationPtr Bus::RemoteEnable() {
    return Immediate([](BusState& s, TimePoint) {
        // Raises the line only; a device turns remote when it is next addressed to listen.
        s.ren = true;
        return Outcome::Ok({}, "REN asserted");
    });
}

// Reaches every device whatever the address list says. Without REN it still succeeds, and changes
// nothing.
OperationPtr Bus::LocalLockout() {
    return Immediate([](BusState& s, TimePoint) {
        if (!s.ren) return Outcome::Ok({}, "LLO ignored: REN not asserted");
        s.lockout = true;
        for (auto& [address, slot] : s.devices)
            slot.remote = slot.remote == RemoteState::Remote || slot.remote == RemoteState::RemoteLockout
                              ? RemoteState::RemoteLockout
                              : RemoteState::LocalLockout;
        return Outcome::Ok({}, "LLO");
    });
}

OperationPtr Bus::SetAddressList(const std::array<uint8_t, 16>& record) {
    return Immediate([record](BusState& s, TimePoint) {
        auto end = std::find(record.begin(), record.end(), gpcard::AddressListEnd);
        const size_t n = static_cast<size_t>(end - record.begin());
        // The end byte must be there with a zero after it. Testing n + 1 against the size keeps
        // record[n + 1] inside the array when the end byte is the last of the 16. A refused record
        // leaves the old list in place, while one that starts with the end byte empties it.
        // Whether the addresses have devices shows only when the list is used.
        if (end == record.end() || n + 1 >= record.size() || record[n + 1] != 0 ||
            n > static_cast<size_t>(gpcard::kMaxListAddresses))
            return Outcome::Fail(gpcard::driver_error::kInvalidParameter,
                                 "address list without its end bytes 0x28 0x00");
        s.address_list.assign(record.begin(), end);
        return Outcome::Ok({}, s.describe ? s.DescribeList() : std::string());
    });
}

OperationPtr Bus::DeviceClear() {
    return Immediate([](BusState& s, TimePoint now) {
        Addressed a;
        std::string what;
        if (s.address_list.empty()) {
            for (auto& [address, slot] : s.devices) a.slots.push_back(&slot);
            what = "DCL to all";
        } else {
            // All listeners are resolved before the first is cleared, so one missing device means
            // that none is cleared. A list with only unflagged entries fails here instead of
            // clearing all.
            a = ResolveListeners(s);
            if (a.failure) return *a.failure;
            what = "SDC to " + AddressText(a.slots);
        }
        for (auto* slot : a.slots) {
            // Only the selective clear addresses devices, so a clear to all leaves their remote
            // states as they were.
            if (!s.address_list.empty()) s.AddressedToListen(*slot);
            slot->instrument.DeviceClear(now);
        }
        return Outcome::Ok({}, what);
    });
}

OperationPtr Bus::Trigger(bool all) {
    return Immediate([all](BusState& s, TimePoint now) {
        Addressed a;
        if (all) {
            for (auto& [address, slot] : s.devices) a.slots.push_back(&slot);
        } else {
            a = ResolveListeners(s);
            if (a.failure) return *a.failure;
        }
        for (auto* slot : a.slots) {
            // Runs for a trigger to all as well, so with REN asserted that request turns every
            // device remote.
            s.AddressedToListen(*slot);
            slot->instrument.Trigger(now);
        }
        return Outcome::Ok({}, all ? "GET to all" : "GET to " + AddressText(a.slots));
    });
}

OperationPtr Bus::GoToLocal() {
    return Immediate([](BusState& s, TimePoint) {
        Addressed a = ResolveListeners(s);
        if (a.failure) return *a.failure;
        for (auto* slot : a.slots) s.GoToLocal(*slot);
        return Outcome::Ok({}, "GTL to " + AddressText(a.slots));
    });
}

OperationPtr Bus::SerialPoll() {
    return Immediate([](BusState& s, TimePoint now) {
        std::vector<int> addresses;
        // Takes every entry, flagged or not. The answer has one status byte per entry in list
        // order, and an empty list succeeds with no bytes.
        for (uint8_t b : s.address_list) addresses.push_back(b & gpcard::AddressValueMask);
        Addressed a = ResolveAddresses(s, addresses);
        if (a.failure) return *a.failure;
        std::string bytes, note;
        for (auto* slot : a.slots) {
            uint8_t stb = slot->instrument.SerialPoll(now);
            bytes += static_cast<char>(stb);
            if (!s.describe) continue;
            if (!note.empty()) note += ", ";
            note += std::to_string(slot->instrument.address()) + ": " + Hex(stb);
        }
        return Outcome::Ok(bytes, note);
    });
}

// ---- settings ----

OperationPtr Bus::SetTimeout(uint32_t ms) {
    return Immediate([ms](BusState& s, TimePoint) {
        s.timeout_ms = ms;
        return Outcome::Ok({}, ms ? std::to_string(ms) + " ms" : "no time limit");
    });
}

OperationPtr Bus::SetSettleDelay(uint32_t ms) {
    return Immediate([ms](BusState& s, TimePoint) {
        s.settle_delay_ms = ms;
        return Outcome::Ok({}, std::to_string(ms) + " ms before each write and read");
    });
}

OperationPtr Bus::SetDelimiters(uint32_t write_code, uint32_t read_code) {
    return Immediate([write_code, read_code](BusState& s, TimePoint) {
        // Both codes are checked before either is stored, so a bad one leaves the old pair in
        // force.
        if (write_code >= kDelimiterCodes || read_code >= kDelimiterCodes)
            return Outcome::Fail(gpcard::driver_error::kInvalidParameter, "delimiter codes are 0 to 3");
        s.write_delimiter = write_code;
        s.read_delimiter = read_code;
        return Outcome::Ok({},
                           std::string("write ") + DelimiterName(write_code) + ", read " + DelimiterName(read_code));
    });
}

}  // namespace gpsim
