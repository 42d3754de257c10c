// Requests that wait for time or for a service request.
#include "bus.h"
#include "bus_ops.h"

namespace gpsim {

namespace {

// Only the notes use this. The map is ordered by address, so the text is ascending: requests from
// 7 and 3 give "3,7".
std::string Requesters(const BusState& s) {
    std::string out;
    for (const auto& [address, slot] : s.devices)
        if (slot.instrument.RequestingService()) out += (out.empty() ? "" : ",") + std::to_string(address);
    return out;
}

class PauseOp : public Operation {
   public:
    explicit PauseOp(uint32_t ms) : ms_(ms) {}
    WaitsFor waits_for() const override { return WaitsFor::Time; }

   protected:
    std::optional<Outcome> Begin(BusState&, TimePoint now) override {
        end_ = AfterMs(now, ms_);
        return std::nullopt;
    }
    std::optional<Outcome> Attempt(BusState&, TimePoint now) override {
        if (now >= end_) return Outcome::Ok({}, std::to_string(ms_) + " ms");
        // Too early, so the step asks to be run again at the end. That end was fixed once in
        // Begin, so extra steps in between do not lengthen the pause.
        wake = end_;
        return std::nullopt;
    }

   private:
    uint32_t ms_;
    TimePoint end_{};
};

class SrqWaitOp : public Operation {
   public:
    // Zero has two meanings: (0, true) sets no deadline, (0, false) looks once and fails. With any
    // other ms the flag changes nothing, so (500, true) still gives up after 500 ms.
    SrqWaitOp(uint32_t ms, bool zero_waits_forever) : ms_(ms), forever_(ms == 0 && zero_waits_forever) {}
    WaitsFor waits_for() const override { return WaitsFor::ServiceRequest; }

    Outcome Expire(BusState&, TimePoint) override {
        return Outcome::Fail(gpcard::driver_error::kIoDevice, "no SRQ within " + std::to_string(ms_) + " ms");
    }

   protected:
    std::optional<Outcome> Begin(BusState& s, TimePoint now) override {
        if (!forever_) deadline = AfterMs(now, ms_);
        // A single look with no SRQ fails here with the same outcome as a timeout; if SRQ is
        // asserted, Attempt reports it.
        if (ms_ == 0 && !forever_ && !s.SrqAsserted()) return Expire(s, now);
        return std::nullopt;
    }
    std::optional<Outcome> Attempt(BusState& s, TimePoint) override {
        if (s.SrqAsserted()) return Outcome::Ok({}, "SRQ from " + Requesters(s));
        return std::nullopt;
    }

   private:
    uint32_t ms_;
    bool forever_;
};

// The reply is four bytes, low byte first. Only the low byte of v is kept, so v must stay below
// 256.
std::string Answer(uint32_t v) { return std::string{static_cast<char>(v), 0, 0, 0}; }

class NotifyWaitOp : public Operation {
   public:
    WaitsFor waits_for() const override { return WaitsFor::ServiceRequest; }

   protected:
    std::optional<Outcome> Begin(BusState& s, TimePoint) override {
        // A count is remembered rather than the flag: if notification goes off and on again
        // between two steps, notify_on looks unchanged but the count has moved.
        off_count_ = s.notify_off_count;
        return std::nullopt;
    }
    std::optional<Outcome> Attempt(BusState& s, TimePoint) override {
        // Tested before SRQ, so a wait that was switched off answers 4 even when a service request
        // is also present.
        if (s.notify_off_count != off_count_) return Outcome::Ok(Answer(4), "4: notification off");
        if (s.notify_on && s.SrqAsserted()) return Outcome::Ok(Answer(1), "1: SRQ from " + Requesters(s));
        return std::nullopt;
    }

   private:
    uint64_t off_count_ = 0;
};

}  // namespace

OperationPtr Bus::Pause(uint32_t ms) { return std::make_unique<PauseOp>(ms); }

OperationPtr Bus::WaitSrq(uint32_t ms, bool zero_waits_forever) {
    return std::make_unique<SrqWaitOp>(ms, zero_waits_forever);
}

OperationPtr Bus::NotifyWait() { return std::make_unique<NotifyWaitOp>(); }

OperationPtr Bus::NotifyOn() {
    return Immediate([](BusState& s, TimePoint) {
        s.notify_on = true;
        return Outcome::Ok({}, "on");
    });
}

OperationPtr Bus::NotifyOff() {
    return Immediate([](BusState& s, TimePoint) {
        s.notify_on = false;
        // Counted even if notification was already off, so waits begun before this call end either
        // way.
        ++s.notify_off_count;
        return Outcome::Ok({}, "off");
    });
}

}  // namespace gpsim
