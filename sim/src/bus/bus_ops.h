// Helpers shared by the files that build the bus's operations.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"

namespace gpsim {

// A request that always finishes in its first step: fn(BusState&, TimePoint)
// returns its Outcome.  The function is held as it is, without a
// std::function, so that the operation is one allocation and a direct call.
template <class Fn>
class ImmediateOp : public Operation {
   public:
    explicit ImmediateOp(Fn fn) : fn_(std::move(fn)) {}

   protected:
    std::optional<Outcome> Attempt(BusState& s, TimePoint now) override { return fn_(s, now); }

   private:
    Fn fn_;
};

template <class Fn>
OperationPtr Immediate(Fn fn) {
    return std::make_unique<ImmediateOp<Fn>>(std::move(fn));
}

// The devices that an addressed command reaches, or why it cannot start.
struct Addressed {
    std::vector<DeviceSlot*> slots;
    std::optional<Outcome> failure;
};

// Every address must have a device: a missing one fails the whole request
// with ERROR_NOT_READY before anything happens.
Addressed ResolveAddresses(BusState& s, const std::vector<int>& addresses);
Addressed ResolveListeners(BusState& s);

std::string AddressText(const std::vector<DeviceSlot*>& slots);

TimePoint AfterMs(TimePoint t, uint64_t ms);

}  // namespace gpsim
