/* The throwaway export of the GPCARD_PROBE_EXPORT test build: one more
   function, appended to the export list, that every generated file and table
   must pick up.  No shipped build has it. */
#ifndef GPCARD_PROBE_EXPORT_H
#define GPCARD_PROBE_EXPORT_H

#include "gpcard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns value + 1 (wrapping), and makes no request. */
int GPCARD_API gpcard_probe_export(int value);

#ifdef __cplusplus
}
#endif

#endif /* GPCARD_PROBE_EXPORT_H */
