// The throwaway export of the GPCARD_PROBE_EXPORT test build (probe_export.h).
#include "probe_export.h"

int GPCARD_API gpcard_probe_export(int value) { return static_cast<int>(static_cast<unsigned>(value) + 1u); }
