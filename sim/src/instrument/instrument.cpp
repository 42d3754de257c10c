#include "instrument.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "block_data.h"
#include "instrument_text.h"
#include "trace.h"

namespace gpsim {

using instrument_text::After;
using instrument_text::Trim;

namespace {

constexpr size_t kMaxQueuedErrors = 100;
constexpr size_t kMaxMessagesMade = 4;  // described in the trace per write
constexpr size_t kMaxUnitsMade = 8;     // described in the trace per message
constexpr size_t kShownBytes = 40;      // of a message, kept for the trace

uint64_t Mix(uint64_t seed, int address) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(address + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

Instrument::Instrument(std::shared_ptr<const DeviceDefinition> definition, int address, uint64_t seed)
    : definition_(std::move(definition)), address_(address), random_(Mix(seed, address)) {
    for (const auto& p : definition_->properties) values_.push_back(p.default_value);
    const auto& regs = definition_->error.status_registers;
    registers_.assign(regs.size(), 0);
    for (size_t i = 0; i < regs.size(); ++i)
        if (regs[i].query == "*ESR?") esr_register_ = static_cast<int>(i);
    queues_.resize(definition_->error.error_queues.size());
}

void Instrument::Receive(std::string_view bytes, bool end_of_message, TimePoint now) {
    made_.clear();
    made_count_ = 0;
    Advance(now);
    if (new_write_ && !bytes.empty()) {
        new_write_ = false;
        // A device without EOI is no 488.2 device (its responses do not end
        // in NL^END): its responses stay queued for reads that run through them.
        if (!output_.empty() && definition_->gpib.eoi) Interrupt(now);
    }
    const std::string& term = definition_->query_terminator;
    // What was kept holds no whole terminator: only its last bytes can begin
    // one that the new bytes end.
    size_t from = term.empty() || input_.size() < term.size() ? 0 : input_.size() - (term.size() - 1);
    input_.append(bytes);
    // The messages are cut out by position and the buffer trimmed once, so
    // that many short messages cost their length, not the buffer's per message.
    size_t start = 0;
    for (;;) {
        const size_t at = term.empty() ? std::string::npos : input_.find(term, from);
        if (!discarding_) RunArrivedUnits(&start, at == std::string::npos ? input_.size() : at, now);
        if (at == std::string::npos) break;
        if (discarding_) {
            discarding_ = false;
            RejectOverlongMessage(now);
        } else {
            Execute(std::string_view(input_).substr(start, at - start), now);
        }
        start = at + term.size();
        from = start;
    }
    if (end_of_message) {
        if (discarding_) {
            discarding_ = false;
            RejectOverlongMessage(now);
        } else if (start < input_.size() || streamed_) {
            Execute(std::string_view(input_).substr(start), now);
        }
        input_.clear();
        scanned_ = 0;
        split_decided_ = false;
    } else {
        input_.erase(0, start);
        scanned_ -= std::min(scanned_, start);
        // A message longer than the input buffer is lost; its end is awaited
        // (only a terminator's worth of bytes kept) and then refused.
        if (input_.size() > kMaxInputBytes) discarding_ = true;
        if (discarding_) {
            input_.erase(0, input_.size() - std::min(input_.size(), term.empty() ? 0 : term.size() - 1));
            scanned_ = input_.size();
            streamed_.reset();
        }
    }
    Advance(now);
    UpdateStatus(now);
}

void Instrument::RunArrivedUnits(size_t* start, size_t limit, TimePoint now) {
    const std::string_view input(input_);
    for (size_t at = std::max(scanned_, *start);; at = *start) {
        if (split_decided_ && !streamed_) break;  // this message is read whole
        const size_t semi = input.find(';', at);
        if (semi == std::string_view::npos || semi >= limit) break;
        if (!split_decided_) {
            // Until its first ';' a message may be a query of the file that
            // holds one; after it, only if a query begins so.
            split_decided_ = true;
            if (MayMatchWhole(input.substr(*start, semi + 1 - *start))) break;
            streamed_ = BeginMessage(now);
        }
        const std::string_view unit = input.substr(*start, semi - *start);
        Note(*streamed_, input.substr(*start, semi + 1 - *start));
        RunUnit(*streamed_, unit, now);
        *start = semi + 1;
    }
    scanned_ = limit;
}

bool Instrument::MayMatchWhole(std::string_view start) const {
    const DeviceDefinition& d = *definition_;
    auto begins = [&](const std::string& query) { return query.compare(0, start.size(), start) == 0; };
    for (const auto& dialogue : d.dialogues)
        if (begins(dialogue.query)) return true;
    for (const auto& p : d.properties)
        if ((p.getter_query && begins(*p.getter_query)) || (p.setter && p.setter->MayBeginWith(start))) return true;
    for (const auto& r : d.error.status_registers)
        if (begins(r.query)) return true;
    for (const auto& q : d.error.error_queues)
        if (begins(q.query)) return true;
    return false;
}

void Instrument::Interrupt(TimePoint now) {
    ++output_changes_;
    output_.clear();
    output_bytes_ = 0;
    latest_ready_ = now;
    RaiseError(ErrorKind::Interrupted, std::nullopt);
    made_.push_back("unread response discarded: query INTERRUPTED (-410)");
}

void Instrument::RejectOverlongMessage(TimePoint t) {
    QueueErrorResponse(ErrorKind::Command, After(t, definition_->gpib.response_delay_ms));
}

void Instrument::QueueErrorResponse(ErrorKind kind, TimePoint ready) {
    auto response = RaiseError(kind, std::nullopt);
    if (response && !definition_->gpib.silent) QueueResponse(*response + definition_->response_terminator, ready);
}

void Instrument::QueueResponse(Bytes bytes, TimePoint ready) {
    ++output_changes_;
    output_bytes_ += bytes.size();
    latest_ready_ = std::max(latest_ready_, ready);
    output_.push_back(OutputMessage{std::move(bytes), 0, ready, definition_->gpib.eoi});
    // A full output queue loses its oldest responses, and the device reports
    // a query error, as an instrument whose output queue overflows does.
    bool dropped = false;
    while (!output_.empty() && (output_.size() > kMaxOutputMessages || output_bytes_ > kMaxOutputBytes)) {
        PopFront();
        dropped = true;
    }
    if (dropped) RaiseError(ErrorKind::Query, std::nullopt);
}

Instrument::MessageRun Instrument::BeginMessage(TimePoint t) const {
    MessageRun m;
    m.ready = After(t, definition_->gpib.response_delay_ms);
    // Only the first messages of a write are described, so that a long
    // write of short messages does not build a trace text for each one.
    m.describe = describing_ && made_count_ < kMaxMessagesMade;
    return m;
}

void Instrument::Note(MessageRun& m, std::string_view bytes) const {
    if (m.head.size() < kShownBytes) m.head.append(bytes.substr(0, kShownBytes - m.head.size()));
    m.length += bytes.size();
}

void Instrument::Execute(std::string_view terminated, TimePoint t) {
    // White space before the terminator belongs to no program message
    // (IEEE 488.2): "*IDN?\r\n" with a "\n" terminator is "*IDN?", as a
    // client that ends its writes with CR LF expects of any instrument.
    const size_t kept = terminated.find_last_not_of(" \t\r");
    const std::string_view message = terminated.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
    if (streamed_) {
        // The last unit of a message whose units ran as they came.
        MessageRun m = std::move(*streamed_);
        streamed_.reset();
        split_decided_ = false;
        Note(m, terminated);
        RunUnit(m, message, t);
        EndMessage(m);
        return;
    }
    split_decided_ = false;
    MessageRun m = BeginMessage(t);
    Note(m, terminated);
    // A message with semicolons is first tried whole against the file's own
    // queries (which may hold a ';'), then taken as several units.
    const bool several = message.find(';') != std::string_view::npos;
    describe_ = m.describe;
    UnitResult whole = Handle(message, t, !several);
    if (whole.matched || !several) {
        if (!whole.matched) {
            whole.response = RaiseError(ErrorKind::Command, std::nullopt);
            if (describe_) whole.made = "matches nothing: command error";
        }
        AddResult(m, std::move(whole), t);
    } else {
        // Several program message units, as 488.2 allows: "*ESE 1;*SRE 32".
        for (size_t start = 0;;) {
            const size_t semi = message.find(';', start);
            RunUnit(m, message.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start),
                    t);
            if (semi == std::string_view::npos) break;
            start = semi + 1;
        }
    }
    EndMessage(m);
}

void Instrument::RunUnit(MessageRun& m, std::string_view raw, TimePoint t) {
    const std::string_view unit = Trim(raw);
    if (unit.empty()) return;
    describe_ = m.describe && m.units < kMaxUnitsMade;
    UnitResult r = Handle(unit, t, true);
    if (!r.matched) {
        r.response = RaiseError(ErrorKind::Command, std::nullopt);
        if (describe_) r.made = ShowBytes(unit, 40) + " matches nothing: command error";
    } else {
        if (describe_) r.made = ShowBytes(unit, 40) + " " + r.made;
    }
    AddResult(m, std::move(r), t);
}

void Instrument::AddResult(MessageRun& m, UnitResult r, TimePoint t) {
    if (m.describe) {
        if (m.units < kMaxUnitsMade)
            m.made += (m.units ? "; " : " ") + r.made;
        else if (m.units == kMaxUnitsMade)
            m.made += "; ...";
    }
    ++m.units;
    if (!r.response || m.deadlocked) return;
    if (m.any) {
        // A second response follows the first in one string of its own.
        std::string& joined = m.response.Flat();
        joined += ';';
        r.response->CopyTo(joined, 0, r.response->size());
    } else {
        m.response = std::move(*r.response);  // a block is not copied again
    }
    m.any = true;
    m.ready = std::max({m.ready, After(t, definition_->gpib.response_delay_ms + r.delay_ms), r.not_before});
    if (output_bytes_ + m.response.size() <= kMaxOutputBytes) return;
    // The output queue is full and the message is not yet parsed: the
    // controller cannot read while it still sends, so the device is
    // deadlocked (488.2: it clears the output queue and discards the
    // responses of the rest of the message).
    ++output_changes_;
    output_.clear();
    output_bytes_ = 0;
    m.response = Bytes();
    m.any = false;
    m.deadlocked = true;
    RaiseError(ErrorKind::Deadlocked, std::nullopt);
    if (m.describe) m.made += "; output queue full: query DEADLOCKED (-430), the message's responses discarded";
}

void Instrument::EndMessage(MessageRun& m) {
    if (describing_ && made_count_++ < kMaxMessagesMade) {
        std::string made = ShowBytes(m.head, kShownBytes);
        if (m.length > m.head.size()) made += "... (" + std::to_string(m.length) + " bytes)";
        made += m.made;
        if (m.any && definition_->gpib.silent) made += " (silent: no response)";
        made_.push_back(std::move(made));
    }
    if (!m.any || definition_->gpib.silent) return;
    m.response.Append(definition_->response_terminator);
    QueueResponse(std::move(m.response), m.ready);
}

Instrument::UnitResult Instrument::Handle(std::string_view unit, TimePoint t, bool common_commands) {
    const DeviceDefinition& d = *definition_;
    UnitResult r;
    for (const auto& dialogue : d.dialogues) {
        if (dialogue.query != unit) continue;
        r.delay_ms = dialogue.delay_ms;
        if (describe_) r.made = "dialogue";
        if (dialogue.block) {
            r.response = BlockResponse(*dialogue.block);
            if (describe_) r.made = "dialogue, block";
            if (!r.response) {
                r.response = RaiseError(ErrorKind::Command, std::nullopt);
                if (describe_) r.made = "dialogue, block cannot be made: command error";
            }
        } else if (dialogue.response) {
            r.response = dialogue.response->Expand(nullptr, random_);
            if (!r.response) {
                r.response = RaiseError(ErrorKind::Command, std::nullopt);
                if (describe_)
                    r.made = "dialogue, malformed response (" + dialogue.response->problem() + "): command error";
            }
        } else {
            if (describe_) r.made = "dialogue, no response";
        }
        return r;
    }
    for (size_t i = 0; i < d.properties.size(); ++i) {
        const Property& p = d.properties[i];
        if (!p.getter_query || *p.getter_query != unit) continue;
        if (p.getter_response) r.response = p.getter_response->Expand(&values_[i], random_);
        if (describe_) r.made = "getter of " + p.name;
        if (!r.response) {
            r.response = RaiseError(ErrorKind::Command, std::nullopt);
            r.made += ": no response format for its value: command error";
        }
        return r;
    }
    for (size_t i = 0; i < d.error.status_registers.size(); ++i) {
        if (d.error.status_registers[i].query != unit) continue;
        unsigned v =
            static_cast<int>(i) == esr_register_ ? status_.ReadAndClearEvents() : std::exchange(registers_[i], 0);
        r.response = std::to_string(v);
        if (describe_) r.made = "status register";
        return r;
    }
    for (size_t i = 0; i < d.error.error_queues.size(); ++i) {
        if (d.error.error_queues[i].query != unit) continue;
        if (queues_[i].empty()) {
            r.response = d.error.error_queues[i].default_text;
        } else {
            r.response = queues_[i].front();
            queues_[i].pop_front();
        }
        if (describe_) r.made = "error queue";
        return r;
    }
    for (size_t i = 0; i < d.properties.size(); ++i) {
        const Property& p = d.properties[i];
        if (!p.setter) continue;
        auto parsed = p.setter->Match(unit);
        if (!parsed) continue;
        auto value = ConvertTo(*parsed, p.type);
        bool ok = value.has_value();
        if (ok && p.type != ValueType::Str) {
            double n = *AsNumber(*value);
            if ((p.min && n < *p.min) || (p.max && n > *p.max)) ok = false;
        }
        if (ok && !p.valid.empty())
            ok = std::any_of(p.valid.begin(), p.valid.end(), [&](const Value& v) { return ValuesEqual(v, *value); });
        if (!ok) {
            r.response = RaiseError(ErrorKind::Execution, p.setter_error);
            if (describe_)
                r.made = "setter of " + p.name + ": " + Describe(*parsed) +
                         (value ? " is outside its specs" : std::string(" is not of type ") + TypeName(p.type)) +
                         ": execution error";
            return r;
        }
        values_[i] = *value;
        if (p.setter_response) r.response = *p.setter_response;
        if (describe_) r.made = "setter: " + p.name + " := " + Describe(*value);
        return r;
    }
    if (common_commands && d.gpib.common_commands)
        if (auto common = HandleCommonCommand(unit, t)) return *common;
    r.matched = false;
    return r;
}

std::optional<std::string> Instrument::RaiseError(ErrorKind kind, const std::optional<std::string>& override_response) {
    const ErrorDefinition& e = definition_->error;
    const bool query = kind == ErrorKind::Query || kind == ErrorKind::Interrupted || kind == ErrorKind::Deadlocked;
    for (size_t i = 0; i < e.status_registers.size(); ++i) {
        const auto& reg = e.status_registers[i];
        unsigned bits = query                          ? reg.query_error
                        : kind == ErrorKind::Execution ? reg.execution_error.value_or(reg.command_error)
                                                       : reg.command_error;
        if (static_cast<int>(i) == esr_register_)
            status_.RaiseEvents(bits);
        else
            registers_[i] |= bits;
    }
    if (esr_register_ < 0)
        status_.RaiseEvents(query                          ? StatusModel::kQueryError
                            : kind == ErrorKind::Execution ? StatusModel::kExecutionError
                                                           : StatusModel::kCommandError);
    for (size_t i = 0; i < e.error_queues.size(); ++i) {
        const auto& q = e.error_queues[i];
        std::optional<std::string> text = q.command_error;
        if (query) text = q.query_error;
        if (kind == ErrorKind::Execution && q.execution_error) text = q.execution_error;
        if (kind == ErrorKind::Interrupted && q.query_interrupted) text = q.query_interrupted;
        if (kind == ErrorKind::Deadlocked && q.query_deadlocked) text = q.query_deadlocked;
        if (text && queues_[i].size() < kMaxQueuedErrors) queues_[i].push_back(*text);
    }
    // The output of an interrupted or deadlocked exchange is discarded: no
    // error response takes its place.
    if (kind == ErrorKind::Interrupted || kind == ErrorKind::Deadlocked) return std::nullopt;
    if (override_response) return override_response;
    return kind == ErrorKind::Query ? e.query_error_response : e.command_error_response;
}

std::optional<Bytes> Instrument::BlockResponse(const BlockDefinition& block) {
    if (block.text) {
        auto text = block.text->Expand(nullptr, random_);
        if (!text) return std::nullopt;
        return DefiniteLengthBlock(*text);
    }
    const BlockWaveform& w = *block.waveform;
    int samples = w.samples;
    if (!w.samples_property.empty()) {
        auto v = PropertyValue(w.samples_property);
        auto as_int = v ? ConvertTo(*v, ValueType::Int) : std::nullopt;
        if (!as_int) return std::nullopt;
        samples = static_cast<int>(std::clamp<int64_t>(std::get<int64_t>(*as_int), 0, 10'000'000));
    }
    return blocks_.Make(w, samples, random_);
}

OutputMessage* Instrument::ReadyOutput(TimePoint now) {
    Advance(now);
    if (output_.empty() || output_.front().ready_at > now) return nullptr;
    return &output_.front();
}

OutputMessage Instrument::PopFront() {
    ++output_changes_;
    output_bytes_ -= output_.front().bytes.size();
    OutputMessage front = std::move(output_.front());
    output_.pop_front();
    return front;
}

void Instrument::PopOutput(TimePoint now) {
    if (!output_.empty()) PopFront();
    UpdateStatus(now);
}

OutputMessage Instrument::TakeOutput(TimePoint now) {
    OutputMessage taken;
    if (!output_.empty()) taken = PopFront();
    UpdateStatus(now);
    return taken;
}

void Instrument::RestoreOutput(std::vector<OutputMessage> taken, TimePoint now) {
    ++output_changes_;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        output_bytes_ += it->bytes.size();
        output_.push_front(std::move(*it));
    }
    UpdateStatus(now);
}

void Instrument::DropStartedOutput(TimePoint now) {
    if (!output_.empty() && output_.front().position > 0) PopFront();
    UpdateStatus(now);
}

void Instrument::NoteEmptyRead(TimePoint now) {
    Advance(now);
    QueueErrorResponse(ErrorKind::Query, now);
    UpdateStatus(now);
}

uint8_t Instrument::SerialPoll(TimePoint now) {
    Advance(now);
    UpdateStatus(now);
    return status_.SerialPoll();
}

void Instrument::DeviceClear(TimePoint now) {
    Advance(now);
    AbortInput();
    ++output_changes_;
    output_.clear();
    output_bytes_ = 0;
    latest_ready_ = {};
    runs_.clear();
    busy_until_ = now;
    opc_pending_ = false;
    UpdateStatus(now);
    for (const auto& m : definition_->gpib.clear_run) Execute(m, now);
    Advance(now);
    UpdateStatus(now);
}

void Instrument::Trigger(TimePoint now) {
    Advance(now);
    StartTrigger(now);
    Advance(now);
    UpdateStatus(now);
}

void Instrument::AbortInput() {
    input_.clear();
    discarding_ = false;
    scanned_ = 0;
    split_decided_ = false;
    streamed_.reset();
}

std::string Instrument::LastReceived() const {
    std::string out;
    for (const auto& m : made_) out += (out.empty() ? "" : ", ") + m;
    if (made_count_ > made_.size()) out += ", and " + std::to_string(made_count_ - made_.size()) + " more";
    return out;
}

std::optional<Value> Instrument::PropertyValue(const std::string& name) const {
    for (size_t i = 0; i < definition_->properties.size(); ++i)
        if (definition_->properties[i].name == name) return values_[i];
    return std::nullopt;
}

}  // namespace gpsim
