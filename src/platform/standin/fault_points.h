// Fault points of the services.  In test builds a point can make the call fail
// as Windows would (test_hooks.h); in shipped builds it expands to nothing.
#pragma once

#ifdef GPCARD_STANDIN_TEST_HOOKS
#include "test_hooks.h"

namespace gpcard::standin::test {
// True when the call is to fail; then the last error is already set, to the
// armed error or else to `natural_error`.
bool FaultInjected(Service service, DWORD natural_error);
bool EntryHidden(const char* name);
DWORD TickOffset();
// Where HoldNextThreadClose holds the thread that closes a thread handle.
void ThreadCloseHoldPoint();
}  // namespace gpcard::standin::test

#define GPCARD_FAULT_POINT(service, natural_error, result)                                                    \
    do {                                                                                                      \
        if (::gpcard::standin::test::FaultInjected(::gpcard::standin::test::Service::service, natural_error)) \
            return result;                                                                                    \
    } while (0)
#else
#define GPCARD_FAULT_POINT(service, natural_error, result) \
    do {                                                   \
    } while (0)
#endif
