// The IEEE 488.2 common commands (*IDN?, *CLS, *ESE, *SRE, *STB?, *OPC,
// *RST, *TRG, ...) of every simulated instrument, and the resets they make.
#include <algorithm>
#include <iterator>

#include "instrument.h"
#include "instrument_text.h"

namespace gpsim {

using instrument_text::Trim;
using instrument_text::Upper;

std::optional<Instrument::UnitResult> Instrument::HandleCommonCommand(std::string_view unit, TimePoint t) {
    if (unit.empty() || unit[0] != '*') return std::nullopt;
    const size_t space = unit.find_first_of(" \t");
    const std::string header = Upper(std::string(unit.substr(0, space)));
    const std::string argument(space == std::string_view::npos ? std::string_view() : Trim(unit.substr(space)));
    UnitResult r;
    auto number_argument = [&](unsigned& out) {
        auto v = ConvertTo(ValueFromScalar(argument), ValueType::Int);
        if (argument.empty() || !v) {
            r.response = RaiseError(ErrorKind::Command, std::nullopt);
            if (describe_) r.made = "common command " + header + ", no number from 0 to 255: command error";
            return false;
        }
        int64_t n = std::get<int64_t>(*v);
        if (n < 0 || n > 255) {
            r.response = RaiseError(ErrorKind::Execution, std::nullopt);
            if (describe_)
                r.made =
                    "common command " + header + ", " + std::to_string(n) + " is outside 0 to 255: execution error";
            return false;
        }
        out = static_cast<unsigned>(n);
        return true;
    };
    static const char* const kKnown[] = {"*IDN?", "*CLS", "*ESE",  "*ESE?", "*ESR?", "*SRE", "*SRE?",
                                         "*STB?", "*OPC", "*OPC?", "*RST",  "*TRG",  "*WAI", "*TST?"};
    if (std::find(std::begin(kKnown), std::end(kKnown), header) == std::end(kKnown)) return std::nullopt;
    const bool takes_argument = header == "*ESE" || header == "*SRE";
    if (!takes_argument && !argument.empty()) {
        r.response = RaiseError(ErrorKind::Command, std::nullopt);
        if (describe_) r.made = "common command " + header + " takes no argument: command error";
        return r;
    }
    if (describe_) r.made = "common command " + header;
    unsigned n = 0;
    if (header == "*IDN?") {
        if (!definition_->gpib.idn) return std::nullopt;
        r.response = *definition_->gpib.idn;
    } else if (header == "*CLS") {
        ClearStatus();
    } else if (header == "*ESE") {
        if (number_argument(n)) status_.SetEventEnable(n);
    } else if (header == "*ESE?") {
        r.response = std::to_string(status_.event_enable());
    } else if (header == "*ESR?") {
        r.response = std::to_string(status_.ReadAndClearEvents());
    } else if (header == "*SRE") {
        if (number_argument(n)) status_.SetServiceEnable(n);
    } else if (header == "*SRE?") {
        r.response = std::to_string(status_.service_enable());
    } else if (header == "*STB?") {
        UpdateStatus(t);
        r.response = std::to_string(status_.StatusByte());
    } else if (header == "*OPC") {
        opc_pending_ = true;
    } else if (header == "*OPC?") {
        if (!runs_.empty()) {
            // Answered when the operations still to run have run, so that
            // the "1" comes after what they answer.
            runs_.push_back(ScheduledRun{busy_until_, {"*OPC?"}});
            return r;
        }
        r.response = "1";
        r.not_before = std::max(busy_until_, LatestOutputReady());
    } else if (header == "*RST") {
        Reset(t);
    } else if (header == "*TRG") {
        StartTrigger(t);
    } else if (header == "*WAI") {
        // Commands here run in order already; nothing to wait for.
    } else if (header == "*TST?") {
        r.response = "0";
    }
    return r;
}

void Instrument::Reset(TimePoint t) {
    for (size_t i = 0; i < values_.size(); ++i) values_[i] = definition_->properties[i].default_value;
    runs_.clear();
    busy_until_ = t;
    opc_pending_ = false;
}

void Instrument::ClearStatus() {
    status_.ClearEvents();
    std::fill(registers_.begin(), registers_.end(), 0u);
    for (auto& q : queues_) q.clear();
    opc_pending_ = false;
}

}  // namespace gpsim
