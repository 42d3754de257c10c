/*
 * Derives the status byte from conditions and enabled events, and latches a request for service
 * when its summary rises.
 */
#include "status_model.h"

namespace gpsim {

void StatusModel::Update(bool message_available, bool error_available) {
    stb_ = 0;
    if (error_available) stb_ |= kErrorAvailable;
    if (message_available) stb_ |= kMessageAvailable;
    if (esr_ & ese_) stb_ |= kEventSummary;
    const bool summary = (stb_ & sre_) != 0;
    if (summary && !summary_) rqs_ = true;
    if (!summary) rqs_ = false;
    summary_ = summary;
}

uint8_t StatusModel::StatusByte() const { return static_cast<uint8_t>(stb_ | (summary_ ? kRequestService : 0)); }

uint8_t StatusModel::SerialPoll() {
    uint8_t v = static_cast<uint8_t>(stb_ | (rqs_ ? kRequestService : 0));
    // summary_ stays set, so a lasting reason requests again only after the summary has fallen and
    // risen.
    rqs_ = false;
    return v;
}

}  // namespace gpsim
