// The Linux back ends' side of the library: Gp() bound straight to the
// library's functions, linked into the test program, and what the stand-in
// tells of the process's handles and of the library's notify thread.
#include "gpcard_module.h"
#include "platform/standin/test_hooks.h"
#include "poll_until.h"
#include "process_handles.h"
#include "srq_window.h"

namespace gpcard_conformance {

// Linked in, the library is always there.
HMODULE GpcardModule() {
    static char linked_in;
    return reinterpret_cast<HMODULE>(&linked_in);
}

const GpcardApi& Gp() {
    static const GpcardApi api = [] {
        GpcardApi bound;
#define GPCARD_API_BIND(name, ordinal, bytes) bound.name = &::name;
        GPCARD_EXPORTS(GPCARD_API_BIND)
#undef GPCARD_API_BIND
        return bound;
    }();
    return api;
}

std::optional<unsigned long> OwnHandleCount() {
    return gpcard::standin::test::OpenHandles(gpcard::standin::test::HandleKind::Any);
}

// The stand-in counts the thread handles: the notify thread's is the only one.
unsigned NotifyThreads() {
    return static_cast<unsigned>(gpcard::standin::test::OpenHandles(gpcard::standin::test::HandleKind::Thread));
}

bool WaitNotifyThreadGone(DWORD timeout_ms) {
    return PollUntil([] { return NotifyThreads() == 0; }, timeout_ms, 2);
}

}  // namespace gpcard_conformance
