// Data on the bus: writes to the addressed listeners, reads from the talker,
// and the staged input transfer of a connection.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "bus.h"
#include "bus_ops.h"
#include "delimiters.h"

namespace gpsim {

namespace {

// A write goes to its devices in slices: pieces of kSliceBytes for at most
// kSliceTime of their work, then the other connections' turn.  So a long
// message of many units holds up nobody, and raw data, which costs little
// per byte, still goes in large slices.
constexpr size_t kSliceBytes = 256;
constexpr auto kSliceTime = std::chrono::microseconds(5);

// What every write does first: it finds the addressed listeners, takes the
// write delimiter that ends a text, and lets the settling delay pass before
// its first byte.
template <class Base>
class ToListeners : public Base {
   protected:
    explicit ToListeners(WriteKind kind)
        : text_(kind == WriteKind::Text || kind == WriteKind::BusText), eoi_(kind != WriteKind::RawUnterminated) {}

    std::optional<Outcome> Begin(BusState& s, TimePoint now) override {
        Addressed a = ResolveListeners(s);
        if (a.failure) return a.failure;
        listeners_ = std::move(a.slots);
        if (text_) delimiter_ = DelimiterBytes(s.write_delimiter).value_or("");
        start_at_ = AfterMs(now, s.settle_delay_ms);
        return std::nullopt;
    }

    // False, with the wake set for it, until the settling delay is over.
    bool Settled(TimePoint now) {
        if (now >= start_at_) return true;
        this->wake = start_at_;
        return false;
    }

    // Bytes to every listener; the first of the write address each one anew.
    void Deliver(BusState& s, std::string_view bytes, bool end, TimePoint now) {
        for (auto* slot : listeners_) {
            s.AddressedToListen(*slot);
            if (!listened_) slot->instrument.Listen();
            slot->instrument.Receive(bytes, end, now);
            // What the listeners made of the messages, for the trace (bounded).
            if (s.describe && made_.size() < kMadeBytes)
                if (std::string m = slot->instrument.LastReceived(); !m.empty())
                    made_ += "; " + std::to_string(slot->instrument.address()) + ": " + m;
        }
        listened_ = true;
    }
    // One slice of `bytes` (see kSliceTime); how many bytes it took.  end:
    // the write ends with the last of them.
    size_t DeliverSlice(BusState& s, std::string_view bytes, bool end, TimePoint now) {
        const auto until = std::chrono::steady_clock::now() + kSliceTime;
        size_t done = 0;
        do {
            const size_t n = std::min(bytes.size() - done, kSliceBytes);
            Deliver(s, bytes.substr(done, n), end && done + n == bytes.size(), now);
            done += n;
        } while (done < bytes.size() && std::chrono::steady_clock::now() < until);
        return done;
    }

    static constexpr size_t kMadeBytes = 1024;
    std::string made_;

    const bool text_;
    const bool eoi_;
    std::vector<DeviceSlot*> listeners_;
    std::string delimiter_;

   private:
    TimePoint start_at_{};
    bool listened_ = false;
};

class WriteOp : public ToListeners<Operation> {
   public:
    WriteOp(std::string bytes, WriteKind kind, Session& session)
        : ToListeners(kind), bytes_(std::move(bytes)), session_(session) {}
    // Once it has begun, only its settling delay keeps it waiting.
    WaitsFor waits_for() const override { return WaitsFor::Time; }

   protected:
    std::optional<Outcome> Begin(BusState& s, TimePoint now) override {
        if (auto failure = ToListeners::Begin(s, now)) return failure;
        bytes_ += delimiter_;
        return std::nullopt;
    }

    std::optional<Outcome> Attempt(BusState& s, TimePoint now) override {
        if (!Settled(now)) return std::nullopt;
        // A long write reaches its devices a slice at a time, as a write in
        // pieces does, so that its messages hold up no other connection.
        delivered_ += DeliverSlice(s, std::string_view(bytes_).substr(delivered_), eoi_, now);
        if (delivered_ < bytes_.size()) {
            wake = now;  // the next slice after the others' turn
            return std::nullopt;
        }
        session_.last_count = static_cast<uint32_t>(bytes_.size());
        if (!s.describe) return Outcome::Ok();
        return Outcome::Ok({}, "to " + AddressText(listeners_) + ", " + std::to_string(bytes_.size()) + " bytes" +
                                   (eoi_ ? " with EOI" : " without EOI") + made_);
    }

   private:
    std::string bytes_;
    size_t delivered_ = 0;
    Session& session_;
};

class PieceWriteOp : public ToListeners<PieceWrite> {
   public:
    PieceWriteOp(WriteKind kind, Session& session) : ToListeners(kind), session_(session) {}
    // Its pieces are handed to it as they come; otherwise its settling delay.
    WaitsFor waits_for() const override { return WaitsFor::Time; }

    void Add(std::string_view piece, bool last) override {
        if (text_ && !piece.empty()) {
            last_byte_ = piece.back();
            // A text ends at its first NUL; the bytes after it are not sent.
            if (nul_seen_) piece = {};
            if (size_t nul = piece.find('\0'); nul != std::string_view::npos) {
                nul_seen_ = true;
                piece = piece.substr(0, nul);
            }
        }
        pending_.append(piece);
        last_ = last_ || last;
    }
    size_t Undelivered() const override { return pending_.size() - delivered_; }

   protected:
    std::optional<Outcome> Attempt(BusState& s, TimePoint now) override {
        if (!Settled(now)) return std::nullopt;
        wake = TimePoint::max();  // from here on only new pieces move it
        if (Undelivered() > 0) {
            const size_t n = DeliverSlice(s, std::string_view(pending_).substr(delivered_), false, now);
            sent_ += n;
            delivered_ += n;
            if (Undelivered() > 0) {
                wake = now;  // the next slice after the others' turn
                return std::nullopt;
            }
            pending_.clear();
            delivered_ = 0;
        }
        if (!last_) return std::nullopt;
        // A text must end with its NUL; what went out before cannot be taken back.
        if (text_ && last_byte_ != '\0')
            return Outcome::Fail(
                gpcard::driver_error::kInvalidParameter,
                "text input must end with a NUL byte (" + std::to_string(sent_) + " bytes sent without EOI)");
        Deliver(s, delimiter_, eoi_, now);
        sent_ += delimiter_.size();
        session_.last_count = static_cast<uint32_t>(std::min<uint64_t>(sent_, UINT32_MAX));
        return Outcome::Ok({}, "to " + AddressText(listeners_) + ", " + std::to_string(sent_) + " bytes in pieces" +
                                   (eoi_ ? " with EOI" : " without EOI"));
    }

   private:
    Session& session_;
    std::string pending_;
    size_t delivered_ = 0;  // of pending_, put on the bus
    uint64_t sent_ = 0;
    bool last_ = false;
    bool nul_seen_ = false;
    char last_byte_ = 1;
};

class ReadOp : public Operation {
   public:
    // A read takes at most what a device can queue: a larger buffer is
    // filled no further, so that a read costs no more than the output it moves.
    ReadOp(ReadKind kind, uint32_t size, Session& session)
        : kind_(kind), size_(std::min<size_t>(size, Instrument::kMaxOutputBytes)), session_(session) {}

    // Waiting for its talker: only a change of the talker's output, or its
    // front response becoming ready, can let it go on.
    WaitsFor waits_for() const override { return WaitsFor::Output; }
    bool Unchanged(const BusState&, TimePoint now) const override {
        return watching_ && now >= start_at_ && now < front_ready_at_ &&
               slot_->instrument.output_changes() == seen_changes_;
    }

    Outcome Expire(BusState&, TimePoint) override {
        session_.last_count = static_cast<uint32_t>(data_.size());
        std::string note = Where() + "timeout after " + std::to_string(data_.size()) + " bytes";
        return Outcome::Fail(gpcard::driver_error::kIoDevice, std::move(note), std::move(data_));
    }

   protected:
    std::optional<Outcome> Begin(BusState& s, TimePoint now) override {
        describe_ = s.describe;
        int talker = -1;
        if (kind_ == ReadKind::TransferNext) {
            const auto& t = session_.transfer;
            if (!t.open) return Outcome::Fail(gpcard::driver_error::kNotReady, "no staged transfer open");
            if (t.clear_count != s.clear_count)
                return Outcome::Fail(gpcard::driver_error::kNotReady, "an interface clear ended the transfer");
            talker = t.talker;
            if (t.ended) {
                session_.last_count = 0;
                return Outcome::Ok({}, "the transfer is at its end");
            }
        } else {
            auto t = s.Talker();
            if (!t) return Outcome::Fail(gpcard::driver_error::kNotReady, "no talker addressed");
            talker = *t;
        }
        slot_ = s.Find(talker);
        if (!slot_) return Outcome::Fail(gpcard::driver_error::kNotReady, "no device at " + std::to_string(talker));
        if (size_ == 0) {
            session_.last_count = 0;
            return Outcome::Ok({}, Where() + "empty buffer");
        }
        if (kind_ == ReadKind::Addressed || kind_ == ReadKind::Unaddressed)
            delimiter_ = DelimiterBytes(s.read_delimiter).value_or("");
        start_at_ = AfterMs(now, s.settle_delay_ms);
        if (s.timeout_ms) deadline = AfterMs(start_at_, s.timeout_ms);
        if (!slot_->instrument.HasOutput()) {
            slot_->instrument.NoteEmptyRead(now);
            unterminated_ = true;
        }
        return std::nullopt;
    }

    std::optional<Outcome> Attempt(BusState&, TimePoint now) override {
        if (now < start_at_) {
            wake = start_at_;
            return std::nullopt;
        }
        Instrument& device = slot_->instrument;
        watching_ = false;
        for (;;) {
            OutputMessage* m = device.ReadyOutput(now);
            if (!m) {
                watching_ = true;
                seen_changes_ = device.output_changes();
                front_ready_at_ = device.FrontReadyAt();
                return std::nullopt;
            }
            if (!in_message_) {
                in_message_ = true;
                message_start_ = m->position;
            }
            if (TakesWhole(*m)) {
                data_ = std::move(device.TakeOutput(now).bytes);
                in_message_ = false;
                if (kind_ == ReadKind::TransferNext) session_.transfer.ended = true;
                return Done(", EOI");
            }
            if (m->position < m->bytes.size() && data_.size() < size_) {
                // As much as the buffer takes, up to the delimiter if one is in it.
                std::string& data = data_.Flat();
                const size_t before = data.size();
                const size_t take = std::min(m->bytes.size() - m->position, size_ - before);
                m->bytes.CopyTo(data, m->position, take);
                m->position += take;
                if (!delimiter_.empty()) {
                    // A delimiter may begin in what this read had already taken.
                    const size_t back = delimiter_.size() - 1;
                    const size_t found = data.find(delimiter_, before > back ? before - back : 0);
                    if (found != std::string::npos) {
                        const size_t end = found + delimiter_.size();
                        m->position -= data.size() - end;
                        data.resize(end);
                        if (m->position == m->bytes.size()) device.PopOutput(now);
                        return Done(", delimiter");
                    }
                }
            }
            if (m->position == m->bytes.size()) {
                const bool eoi = m->eoi;
                OutputMessage whole = device.TakeOutput(now);
                in_message_ = false;
                if (eoi) {
                    if (kind_ == ReadKind::TransferNext) session_.transfer.ended = true;
                    return Done(", EOI");
                }
                whole.position = message_start_;
                taken_.push_back(std::move(whole));
                continue;  // no EOI: the read goes on into what the device says next
            }
            if (kind_ == ReadKind::Transfer || kind_ == ReadKind::TransferNext) return Done(", buffer full");
            // A read whose buffer is too small for the message takes nothing:
            // the caller gets no bytes with the error, so they stay with the
            // talker for a larger buffer or a transfer.
            m->position = message_start_;
            device.RestoreOutput(std::move(taken_), now);
            session_.last_count = 0;
            return Outcome::Fail(gpcard::driver_error::kInsufficientBuffer,
                                 Where() + "buffer of " + std::to_string(size_) + " bytes too small, nothing taken");
        }
    }

   private:
    // The bytes go to the reply as they are, without a copy.
    Outcome Done(const char* how) {
        session_.last_count = static_cast<uint32_t>(data_.size());
        if (!describe_) return Outcome::Ok(std::move(data_));
        // The note first: the order in which arguments are evaluated is not fixed.
        std::string note = Where() + Count() + how;
        return Outcome::Ok(std::move(data_), std::move(note));
    }
    // A whole message with EOI that the buffer holds, read from its start by
    // a read that has taken nothing yet and ends on no delimiter in it, is
    // handed over as it is.
    bool TakesWhole(const OutputMessage& m) const {
        if (!data_.empty() || m.position != 0 || !m.eoi || m.bytes.size() > size_ || m.bytes.empty()) return false;
        return delimiter_.empty() || m.bytes.Find(delimiter_) == std::string::npos;
    }
    std::string Where() const {
        if (!slot_) return "";
        return "from " + std::to_string(slot_->instrument.address()) + ", " +
               (unterminated_ ? "nothing to send: query UNTERMINATED (-420), " : "");
    }
    std::string Count() const { return std::to_string(data_.size()) + " bytes"; }

    ReadKind kind_;
    size_t size_;
    Session& session_;
    DeviceSlot* slot_ = nullptr;
    std::string delimiter_;
    Bytes data_;
    TimePoint start_at_{};
    bool describe_ = true;              // its outcome carries a note (BusState::describe)
    bool watching_ = false;             // its last step found no output ready
    uint64_t seen_changes_ = 0;         // the talker's output_changes() then
    TimePoint front_ready_at_{};        // and when its front response is ready
    bool unterminated_ = false;         // it found nothing queued and no query in progress
    bool in_message_ = false;           // the front message has been begun by this read
    size_t message_start_ = 0;          // where this read began it
    std::vector<OutputMessage> taken_;  // messages without EOI read through
};

}  // namespace

OperationPtr Bus::Write(std::string bytes, WriteKind kind, Session& session) {
    return std::make_unique<WriteOp>(std::move(bytes), kind, session);
}

std::unique_ptr<PieceWrite> Bus::WriteInPieces(WriteKind kind, Session& session) {
    return std::make_unique<PieceWriteOp>(kind, session);
}

OperationPtr Bus::Read(ReadKind kind, uint32_t size, Session& session) {
    return std::make_unique<ReadOp>(kind, size, session);
}

OperationPtr Bus::TransferInit(Session& session) {
    return Immediate([&session](BusState& s, TimePoint) {
        auto talker = s.Talker();
        if (!talker) return Outcome::Fail(gpcard::driver_error::kNotReady, "no talker addressed");
        if (!s.Find(*talker))
            return Outcome::Fail(gpcard::driver_error::kNotReady, "no device at " + std::to_string(*talker));
        session.transfer = Session::Transfer{true, *talker, s.clear_count, false};
        session.last_count = 0;
        return Outcome::Ok({}, "from " + std::to_string(*talker));
    });
}

OperationPtr Bus::TransferEnd(Session& session) {
    return Immediate([&session](BusState& s, TimePoint now) {
        const auto t = session.transfer;
        session.transfer = Session::Transfer{};
        if (!t.open) return Outcome::Ok({}, "no transfer was open");
        if (!t.ended && t.clear_count == s.clear_count)
            if (DeviceSlot* slot = s.Find(t.talker)) slot->instrument.DropStartedOutput(now);
        return Outcome::Ok({}, "from " + std::to_string(t.talker) + " ended");
    });
}

OperationPtr Bus::ReadReset(Session& session) {
    return Immediate([&session](BusState& s, TimePoint now) {
        session.transfer = Session::Transfer{};
        session.last_count = 0;
        auto talker = s.Talker();
        DeviceSlot* slot = talker ? s.Find(*talker) : nullptr;
        if (slot) slot->instrument.DropStartedOutput(now);
        return Outcome::Ok({}, slot ? "rest of " + std::to_string(*talker) + "'s response dropped" : "count cleared");
    });
}

OperationPtr Bus::GetCount(Session& session) {
    return Immediate([&session](BusState&, TimePoint) {
        const uint32_t c = session.last_count;
        std::string r{static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF),
                      static_cast<char>((c >> 16) & 0xFF), static_cast<char>(c >> 24)};
        return Outcome::Ok(r, std::to_string(c));
    });
}

}  // namespace gpsim
