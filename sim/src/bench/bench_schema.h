// The schema of a bench file: the keys known in each of its maps.  The
// loader reads a map's keys through these tables only (MapView::Get refuses a
// key its map does not list), and the fuzzer's dictionary holds every one.
#pragma once

#include <vector>

#include "map_check.h"

namespace gpsim {

inline const Keys kTopKeys = {"spec", "devices", "resources"};
inline const Keys kDeviceKeys = {"eom", "error", "dialogues", "properties", "channels", "gpib"};
inline const Keys kInterfaceKeys = {"GPIB INSTR", "GPIB INTFC", "ASRL INSTR", "TCPIP INSTR", "TCPIP SOCKET",
                                    "USB INSTR",  "USB RAW",    "VXI INSTR",  "PXI INSTR",   "VICP INSTR"};
inline const Keys kQrKeys = {"q", "r"};
inline const Keys kErrorKeys = {"response", "status_register", "error_queue"};
inline const Keys kResponseKeys = {"command_error", "query_error"};
inline const Keys kRegisterKeys = {"q", "command_error", "query_error", "execution_error"};
inline const Keys kQueueKeys = {
    "q", "default", "command_error", "query_error", "execution_error", "query_interrupted", "query_deadlocked"};
inline const Keys kDialogueKeys = {"q", "r", "block", "delay_ms"};
inline const Keys kPropertyKeys = {"default", "getter", "setter", "specs"};
inline const Keys kSetterKeys = {"q", "r", "e"};
inline const Keys kSpecsKeys = {"min", "max", "valid", "type"};
inline const Keys kChannelGroupKeys = {"ids", "can_select", "properties"};
inline const Keys kResourceKeys = {"device", "filename", "bundled"};
// The GPIB extensions (gpib, trigger, clear) and a dialogue's block are read
// through key -> rule tables of bench_schema.cpp; their keys are in AllBenchKeys().

// Every key of the tables above, each once.
std::vector<std::string_view> AllBenchKeys();

}  // namespace gpsim
