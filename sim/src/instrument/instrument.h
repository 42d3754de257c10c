// One simulated instrument: a device type of the bench bound to an address,
// with its own property values, error registers and queues, 488.2 status,
// input buffer and output queue.  Time is passed in, so the model is driven
// by whoever holds it (the bus, or a test) and has no threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block_data.h"
#include "device_definition.h"
#include "random_source.h"
#include "response_bytes.h"
#include "status_model.h"

namespace gpsim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct OutputMessage {
    Bytes bytes;
    size_t position = 0;  // bytes before it have been read
    TimePoint ready_at;
    bool eoi = true;  // EOI with the last byte
};

class Instrument {
   public:
    // What one device keeps: an unfinished message longer than its input
    // buffer is lost and refused as a command error; a full output queue
    // drops its oldest responses with a query error.
    static constexpr size_t kMaxInputBytes = size_t{64} << 20;
    static constexpr size_t kMaxOutputMessages = 1024;
    static constexpr size_t kMaxOutputBytes = size_t{128} << 20;

    Instrument(std::shared_ptr<const DeviceDefinition> definition, int address, uint64_t seed);

    const DeviceDefinition& definition() const { return *definition_; }
    int address() const { return address_; }

    // The device is addressed to listen for a new write.  Its first data
    // bytes find any response still unread: IEEE 488.2 has the device discard
    // it and report Query INTERRUPTED (-410); a device without EOI keeps it.
    void Listen() { new_write_ = true; }
    // Data bytes from the bus, listened to; end_of_message: EOI came with the
    // last byte.  Complete messages are executed at once; so are the units of
    // a message as their ';' arrives, once the message can no longer match a
    // query of the file whole, so that a message costs the memory of one unit.
    void Receive(std::string_view bytes, bool end_of_message, TimePoint now);
    // For the trace: what the last Receive made of the messages it completed
    // ("\"VOLT 5\" setter voltage := 5"), empty when it completed none or
    // when it describes nothing (SetDescribing(false): no trace to show it).
    std::string LastReceived() const;
    void SetDescribing(bool on) { describing_ = on; }

    // The front response if it is ready to be talked.
    OutputMessage* ReadyOutput(TimePoint now);
    // The front response has been read to its end.
    void PopOutput(TimePoint now);
    // The same, handing the response over to the read.
    OutputMessage TakeOutput(TimePoint now);
    // Puts responses that a read took back in front of the queue, in order,
    // when the read is undone.
    void RestoreOutput(std::vector<OutputMessage> taken, TimePoint now);
    // Drops what is left of a response that a read has begun.
    void DropStartedOutput(TimePoint now);
    // Something queued or in preparation (a trigger's run still to come):
    // a read may wait for it.
    bool HasOutput() const { return !output_.empty() || !runs_.empty(); }
    // Counts the changes of the output queue (a response queued, taken, put
    // back or dropped), so that a read waiting for this device as its talker
    // need look again only after a change or when its front response's
    // moment comes (FrontReadyAt).
    uint64_t output_changes() const { return output_changes_; }
    TimePoint FrontReadyAt() const { return output_.empty() ? TimePoint::max() : output_.front().ready_at; }
    // A read found nothing to talk and no query in progress: Query
    // UNTERMINATED (-420), the query error of the device.
    void NoteEmptyRead(TimePoint now);

    uint8_t SerialPoll(TimePoint now);
    void DeviceClear(TimePoint now);  // SDC or DCL
    void Trigger(TimePoint now);      // GET or *TRG
    void AbortInput();                // IFC: an unfinished message is lost

    // Runs what falls due up to now (delayed responses, trigger operations).
    void Advance(TimePoint now);
    // The next moment at which Advance would change something.
    TimePoint NextEvent() const;
    bool RequestingService() const { return status_.requesting_service(); }

    // For tests and the trace.
    std::optional<Value> PropertyValue(const std::string& name) const;
    uint8_t StatusByte() const { return status_.StatusByte(); }
    const StatusModel& status() const { return status_; }

   private:
    // Query is UNTERMINATED (-420); Interrupted (-410) and Deadlocked (-430)
    // are the other query errors of 488.2's message exchange.
    enum class ErrorKind { Command, Execution, Query, Interrupted, Deadlocked };
    struct UnitResult {
        bool matched = true;
        std::optional<Bytes> response;
        std::string made;  // for the trace: what matched, or the error queued
        double delay_ms = 0;
        TimePoint not_before{};
    };
    struct ScheduledRun {
        TimePoint at;
        std::vector<std::string> messages;
    };
    // One program message being executed, unit by unit: its response grows
    // as each unit answers, and nothing else of a unit is kept.
    struct MessageRun {
        std::string head;   // its first bytes, for the trace
        size_t length = 0;  // its bytes so far
        std::string made;   // for the trace: what its first units matched
        size_t units = 0;   // units executed
        Bytes response;
        bool any = false;  // a unit answered
        TimePoint ready{};
        bool deadlocked = false;  // its responses are discarded to its end
        bool describe = false;    // the trace describes it
    };

    void Execute(std::string_view message, TimePoint t);
    MessageRun BeginMessage(TimePoint t) const;
    void Note(MessageRun& m, std::string_view bytes) const;
    // One `;`-separated unit, blanks around it ignored.
    void RunUnit(MessageRun& m, std::string_view unit, TimePoint t);
    void AddResult(MessageRun& m, UnitResult r, TimePoint t);
    void EndMessage(MessageRun& m);
    // Whether a message beginning so could match a query of the file whole.
    bool MayMatchWhole(std::string_view start) const;
    // Executes the units whose ';' has arrived, of the message that begins
    // at *start in the input and has arrived up to limit.
    void RunArrivedUnits(size_t* start, size_t limit, TimePoint now);
    void Interrupt(TimePoint now);
    void RejectOverlongMessage(TimePoint t);
    // Raises the error and queues the response it has, if any, to be ready then.
    void QueueErrorResponse(ErrorKind kind, TimePoint ready);
    void QueueResponse(Bytes bytes, TimePoint ready);
    // Takes the front response off the queue and hands it over.
    OutputMessage PopFront();
    UnitResult Handle(std::string_view unit, TimePoint t, bool common_commands);
    std::optional<UnitResult> HandleCommonCommand(std::string_view unit, TimePoint t);
    std::optional<std::string> RaiseError(ErrorKind kind, const std::optional<std::string>& override_response);
    std::optional<Bytes> BlockResponse(const BlockDefinition& block);
    void StartTrigger(TimePoint t);
    void Reset(TimePoint t);
    void ClearStatus();
    void UpdateStatus(TimePoint t);
    bool OperationsPending(TimePoint t) const;
    TimePoint LatestOutputReady() const;

    std::shared_ptr<const DeviceDefinition> definition_;
    int address_;
    RandomSource random_;
    WaveformBlocks blocks_;
    std::vector<Value> values_;
    std::vector<unsigned> registers_;              // per status register (not the ESR)
    std::vector<std::deque<std::string>> queues_;  // per error queue
    int esr_register_ = -1;                        // a status register that is *ESR?
    StatusModel status_;
    std::string input_;
    bool discarding_ = false;  // the message being received was too long
    bool new_write_ = false;   // Listen() came, and no data after it yet
    // Of the message being received: how far its input has been looked at
    // for ';', whether that was decided, and its run once its units stream.
    size_t scanned_ = 0;
    bool split_decided_ = false;
    std::optional<MessageRun> streamed_;
    std::deque<OutputMessage> output_;
    size_t output_bytes_ = 0;
    uint64_t output_changes_ = 0;
    TimePoint latest_ready_{};       // of the responses queued since the last clear
    std::deque<ScheduledRun> runs_;  // in time order
    TimePoint busy_until_{};
    TimePoint status_time_{};
    bool opc_pending_ = false;
    // The trace's account of the messages of the last Receive (the first few).
    std::vector<std::string> made_;
    size_t made_count_ = 0;
    bool describe_ = false;  // the message being executed is one of them
    bool describing_ = true;
};

}  // namespace gpsim
