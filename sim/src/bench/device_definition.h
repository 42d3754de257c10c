// A device type of a bench file, as loaded: what an instrument built from it
// answers and how it behaves on the bus.  The loader fills these; an
// Instrument keeps its own state and reads its definition only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text_forms.h"
#include "value.h"

namespace gpsim {

struct BlockWaveform {
    enum class SampleType { Int8, Uint8, Int16, Uint16, Int32, Float32, Float64 };
    enum class Shape { Sine, Square, Triangle, Sawtooth, Noise, Constant };
    SampleType sample_type = SampleType::Int16;
    Shape shape = Shape::Sine;
    int samples = 100;             // used when samples_property is empty
    std::string samples_property;  // a property whose value is the count
    double amplitude = 1000, offset = 0, periods = 1, noise = 0;
};

// The payload of a definite-length block response: an expanded text, or a
// generated waveform (little-endian samples).
struct BlockDefinition {
    std::optional<ResponseTemplate> text;
    std::optional<BlockWaveform> waveform;
};

struct Dialogue {
    std::string query;                         // bytes, BYTES(...) expanded
    std::optional<ResponseTemplate> response;  // none: no response
    std::optional<BlockDefinition> block;
    double delay_ms = 0;
};

struct Property {
    std::string name;
    Value default_value;
    ValueType type = ValueType::Float;
    std::optional<double> min, max;
    std::vector<Value> valid;
    std::optional<std::string> getter_query;
    std::optional<ResponseTemplate> getter_response;
    std::optional<SetterPattern> setter;
    std::optional<std::string> setter_response;  // none: no response on success
    std::optional<std::string> setter_error;     // replaces the device's error response
};

// A register read by a query as decimal text and cleared by it, with the bits
// that each kind of error sets.
struct StatusRegisterDefinition {
    std::string query;
    unsigned command_error = 0;
    unsigned query_error = 0;
    std::optional<unsigned> execution_error;  // none: command_error bits
};

struct ErrorQueueDefinition {
    std::string query;
    std::string default_text;
    std::optional<std::string> command_error;
    std::optional<std::string> query_error;
    std::optional<std::string> execution_error;  // none: the command_error text
    // IEEE 488.2 query errors besides UNTERMINATED (query_error); none: the query_error text.
    std::optional<std::string> query_interrupted;
    std::optional<std::string> query_deadlocked;
};

struct ErrorDefinition {
    // none: no response (also for `null_response`).
    std::optional<std::string> command_error_response;
    std::optional<std::string> query_error_response;
    std::vector<StatusRegisterDefinition> status_registers;
    std::vector<ErrorQueueDefinition> error_queues;
};

// The GPIB extensions of the `gpib:` key of a device.
struct GpibBehaviour {
    std::optional<std::string> idn;  // answer to *IDN?
    bool eoi = true;                 // EOI with the last byte of each response
    double response_delay_ms = 0;
    bool silent = false;                   // never answers
    bool common_commands = true;           // the IEEE 488.2 common commands built in
    double trigger_delay_ms = 0;           // how long a trigger keeps the device busy
    std::vector<std::string> trigger_run;  // messages executed when that ends
    std::vector<std::string> clear_run;    // messages executed after a device clear
};

struct DeviceDefinition {
    std::string name;
    std::string query_terminator = "\n";
    std::string response_terminator = "\n";
    ErrorDefinition error;
    std::vector<Dialogue> dialogues;
    std::vector<Property> properties;
    GpibBehaviour gpib;
};

// One instrument of the bench: a device type bound to a primary address.
struct BenchInstrument {
    int address = 0;
    std::string resource;
    std::shared_ptr<const DeviceDefinition> device;
};

struct Bench {
    std::string path;
    std::string version;
    std::vector<BenchInstrument> instruments;
    std::vector<std::string> notes;     // resources skipped, and why
    std::vector<std::string> warnings;  // "FILE:LINE: warning: ...": unknown keys and the like
};

}  // namespace gpsim
