// Request dispatch: checks a request's payload lengths against its code,
// decodes the payload into a bus operation, answers at once when it can,
// and otherwise answers pending (or holds the call) and finishes it on a
// task of the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "bus.h"
#include "trace.h"

namespace gpsim {

struct Request {
    uint32_t id = 0;
    uint32_t code = 0;
    std::string input;
    uint32_t output_size = 0;
};

class ReplySink {
   public:
    virtual ~ReplySink() = default;
    virtual void Pending(uint32_t id) = 0;
    // data.size() is at most the request's output size.
    virtual void Completed(uint32_t id, uint32_t error, std::string_view data) = 0;
};

// Runs the waiting part of a request; stop is requested when the connection
// goes away.  False when no task can be started (too many are waiting).
class TaskRunner {
   public:
    virtual ~TaskRunner() = default;
    virtual bool Run(std::function<void(std::stop_token)> task) = 0;
};

class Dispatcher {
   public:
    Dispatcher(Bus& bus, Trace* trace) : bus_(bus), trace_(trace) {}

    void Dispatch(Request request, int connection, Session& session, ReplySink& sink, TaskRunner& tasks);

   private:
    Bus& bus_;
    Trace* trace_;
};

}  // namespace gpsim
