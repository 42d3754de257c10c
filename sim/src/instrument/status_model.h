// The IEEE 488.2 status structure of one instrument: the standard event
// status register (ESR) with its enable (*ESE), the status byte with its
// service request enable (*SRE), and the request for service (RQS) that a
// serial poll reads and clears.
#pragma once

#include <cstdint>

namespace gpsim {

class StatusModel {
   public:
    // Status byte bits.
    static constexpr uint8_t kErrorAvailable = 0x04;    // EAV: an error queue holds an entry
    static constexpr uint8_t kMessageAvailable = 0x10;  // MAV
    static constexpr uint8_t kEventSummary = 0x20;      // ESB
    static constexpr uint8_t kRequestService = 0x40;    // RQS in a poll, MSS in *STB?
    // Standard event status register bits.
    static constexpr unsigned kOperationComplete = 0x01;
    static constexpr unsigned kQueryError = 0x04;
    static constexpr unsigned kExecutionError = 0x10;
    static constexpr unsigned kCommandError = 0x20;

    void SetEventEnable(unsigned v) { ese_ = v & 0xFF; }
    void SetServiceEnable(unsigned v) { sre_ = v & 0xBF; }  // bit 6 cannot be enabled
    unsigned event_enable() const { return ese_; }
    unsigned service_enable() const { return sre_; }

    void RaiseEvents(unsigned bits) { esr_ |= bits; }
    unsigned events() const { return esr_; }
    unsigned ReadAndClearEvents() {
        unsigned v = esr_;
        esr_ = 0;
        return v;
    }
    void ClearEvents() { esr_ = 0; }

    // Recomputes the status byte from the instrument's conditions.  A new
    // reason for service (the enabled summary going from false to true) sets
    // RQS; the summary going false withdraws it.
    void Update(bool message_available, bool error_available);

    // *STB?: the status byte with the master summary in bit 6; clears nothing.
    uint8_t StatusByte() const;
    // A serial poll: the status byte with RQS in bit 6; clears RQS.
    uint8_t SerialPoll();
    bool requesting_service() const { return rqs_; }

   private:
    unsigned ese_ = 0, sre_ = 0, esr_ = 0;
    uint8_t stb_ = 0;  // without bit 6
    bool summary_ = false;
    bool rqs_ = false;
};

}  // namespace gpsim
