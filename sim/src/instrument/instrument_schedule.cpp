// An instrument's time: the operations a trigger schedules, the moments at
// which its status changes, and running what falls due.
#include <algorithm>
#include <utility>

#include "instrument.h"
#include "instrument_text.h"

namespace gpsim {

namespace {

constexpr size_t kMaxScheduledRuns = 1024;

}  // namespace

using instrument_text::After;

void Instrument::StartTrigger(TimePoint t) {
    const GpibBehaviour& g = definition_->gpib;
    if (g.trigger_run.empty() && g.trigger_delay_ms <= 0) return;
    // A device that has as many operations to run as it can keep ignores
    // the trigger, as a busy instrument does, and says so in its errors.
    if (runs_.size() >= kMaxScheduledRuns) {
        RaiseError(ErrorKind::Execution, std::nullopt);
        return;
    }
    busy_until_ = std::max(busy_until_, After(std::max(busy_until_, t), g.trigger_delay_ms));
    runs_.push_back(ScheduledRun{busy_until_, g.trigger_run});
}

// Every response that left the queue was ready when it left (reads take
// only ready ones; a clear resets this), so the latest ready time of all
// queued since the last clear stands for the queue's own: no scan per request.
TimePoint Instrument::LatestOutputReady() const { return latest_ready_; }

bool Instrument::OperationsPending(TimePoint t) const { return !runs_.empty() || busy_until_ > t || latest_ready_ > t; }

// Runs are queued in time order.  Of the responses only two moments change
// the status: the front one becoming ready (MAV) and the last one (no
// operation pending any more); those behind the front are not yet readable.
TimePoint Instrument::NextEvent() const {
    TimePoint next = TimePoint::max();
    if (!runs_.empty()) next = runs_.front().at;
    if (!output_.empty() && output_.front().ready_at > status_time_) next = std::min(next, output_.front().ready_at);
    if (latest_ready_ > status_time_) next = std::min(next, latest_ready_);
    if (busy_until_ > status_time_) next = std::min(next, busy_until_);
    return next;
}

void Instrument::Advance(TimePoint now) {
    // Nothing falls due by now: every change of the device ends by bringing
    // its status up to date, and only the moments NextEvent names change it
    // with time, so the status stands as it is (the usual case, on every
    // request, for every device).
    if (NextEvent() > now) {
        status_time_ = std::max(status_time_, now);
        return;
    }
    // Step through the due moments in order, so that each change of the
    // status byte is seen (a new reason for service must raise RQS even when
    // nobody looked in between).
    for (int guard = 0; guard < 100000; ++guard) {
        TimePoint t = NextEvent();
        if (t > now) break;
        if (t < status_time_) t = status_time_;
        std::vector<ScheduledRun> due;
        while (!runs_.empty() && runs_.front().at <= t) {
            due.push_back(std::move(runs_.front()));
            runs_.pop_front();
        }
        for (const auto& run : due)
            for (const auto& m : run.messages) Execute(m, t);
        UpdateStatus(t);
    }
    if (status_time_ < now) UpdateStatus(now);
}

void Instrument::UpdateStatus(TimePoint t) {
    if (t > status_time_) status_time_ = t;
    if (opc_pending_ && !OperationsPending(status_time_)) {
        opc_pending_ = false;
        status_.RaiseEvents(StatusModel::kOperationComplete);
    }
    const bool mav = !output_.empty() && output_.front().ready_at <= status_time_;
    const bool eav = std::any_of(queues_.begin(), queues_.end(), [](const auto& q) { return !q.empty(); });
    status_.Update(mav, eav);
}

}  // namespace gpsim
