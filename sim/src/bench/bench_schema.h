// The schema of a bench file: for each of its maps, its keys and where each
// one's value goes.  A map is read through its table only, so a key cannot be
// known without being read, nor read without being known; the GPIB extensions
// (gpib, trigger, clear) and a dialogue's block are tables of key -> rule in
// bench_schema.cpp.  The fuzzer's dictionary holds every key (a test checks it).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "yaml_tree.h"

namespace gpsim {

using Field = std::optional<yaml::Node>;  // the value of a key, if the map has it

// One key of a map and the member its value goes to; none: a key of the
// common format that this card does not model, known and ignored.
template <class Fields>
struct KeyField {
    std::string_view key;
    Field Fields::*field;
};
template <class Fields>
using FieldTable = std::vector<KeyField<Fields>>;

struct TopFields {
    Field spec, devices, resources;
};
inline const FieldTable<TopFields> kTopFields = {
    {"spec", &TopFields::spec}, {"devices", &TopFields::devices}, {"resources", &TopFields::resources}};

struct ResourceFields {
    Field device, filename, bundled;
};
inline const FieldTable<ResourceFields> kResourceFields = {{"device", &ResourceFields::device},
                                                           {"filename", &ResourceFields::filename},
                                                           {"bundled", &ResourceFields::bundled}};

struct DeviceFields {
    Field eom, error, dialogues, properties, channels, gpib;
};
inline const FieldTable<DeviceFields> kDeviceFields = {{"eom", &DeviceFields::eom},
                                                       {"error", &DeviceFields::error},
                                                       {"dialogues", &DeviceFields::dialogues},
                                                       {"properties", &DeviceFields::properties},
                                                       {"channels", &DeviceFields::channels},
                                                       {"gpib", &DeviceFields::gpib}};

// The interfaces of `eom`: only GPIB INSTR is on this bus.
struct EomFields {
    Field gpib_instr;
};
inline const FieldTable<EomFields> kEomFields = {{"GPIB INSTR", &EomFields::gpib_instr},
                                                 {"GPIB INTFC", nullptr},
                                                 {"ASRL INSTR", nullptr},
                                                 {"TCPIP INSTR", nullptr},
                                                 {"TCPIP SOCKET", nullptr},
                                                 {"USB INSTR", nullptr},
                                                 {"USB RAW", nullptr},
                                                 {"VXI INSTR", nullptr},
                                                 {"PXI INSTR", nullptr},
                                                 {"VICP INSTR", nullptr}};

// An eom entry and a getter.
struct QrFields {
    Field q, r;
};
inline const FieldTable<QrFields> kQrFields = {{"q", &QrFields::q}, {"r", &QrFields::r}};

struct ErrorFields {
    Field response, status_register, error_queue;
};
inline const FieldTable<ErrorFields> kErrorFields = {{"response", &ErrorFields::response},
                                                     {"status_register", &ErrorFields::status_register},
                                                     {"error_queue", &ErrorFields::error_queue}};

struct ResponseFields {
    Field command_error, query_error;
};
inline const FieldTable<ResponseFields> kResponseFields = {{"command_error", &ResponseFields::command_error},
                                                           {"query_error", &ResponseFields::query_error}};

struct RegisterFields {
    Field q, command_error, query_error, execution_error;
};
inline const FieldTable<RegisterFields> kRegisterFields = {{"q", &RegisterFields::q},
                                                           {"command_error", &RegisterFields::command_error},
                                                           {"query_error", &RegisterFields::query_error},
                                                           {"execution_error", &RegisterFields::execution_error}};

struct QueueFields {
    Field q, default_text, command_error, query_error, execution_error, query_interrupted, query_deadlocked;
};
inline const FieldTable<QueueFields> kQueueFields = {{"q", &QueueFields::q},
                                                     {"default", &QueueFields::default_text},
                                                     {"command_error", &QueueFields::command_error},
                                                     {"query_error", &QueueFields::query_error},
                                                     {"execution_error", &QueueFields::execution_error},
                                                     {"query_interrupted", &QueueFields::query_interrupted},
                                                     {"query_deadlocked", &QueueFields::query_deadlocked}};

struct DialogueFields {
    Field q, r, block, delay_ms;
};
inline const FieldTable<DialogueFields> kDialogueFields = {{"q", &DialogueFields::q},
                                                           {"r", &DialogueFields::r},
                                                           {"block", &DialogueFields::block},
                                                           {"delay_ms", &DialogueFields::delay_ms}};

struct PropertyFields {
    Field default_value, getter, setter, specs;
};
inline const FieldTable<PropertyFields> kPropertyFields = {{"default", &PropertyFields::default_value},
                                                           {"getter", &PropertyFields::getter},
                                                           {"setter", &PropertyFields::setter},
                                                           {"specs", &PropertyFields::specs}};

struct SetterFields {
    Field q, r, e;
};
inline const FieldTable<SetterFields> kSetterFields = {
    {"q", &SetterFields::q}, {"r", &SetterFields::r}, {"e", &SetterFields::e}};

struct SpecsFields {
    Field min, max, valid, type;
};
inline const FieldTable<SpecsFields> kSpecsFields = {{"min", &SpecsFields::min},
                                                     {"max", &SpecsFields::max},
                                                     {"valid", &SpecsFields::valid},
                                                     {"type", &SpecsFields::type}};

// Channel selection (can_select) is not modelled.
struct ChannelGroupFields {
    Field ids, properties;
};
inline const FieldTable<ChannelGroupFields> kChannelGroupFields = {
    {"ids", &ChannelGroupFields::ids}, {"can_select", nullptr}, {"properties", &ChannelGroupFields::properties}};

// Every key of the tables, each once.
std::vector<std::string_view> AllBenchKeys();

}  // namespace gpsim
