// What a short spin before a sleep needs on Linux: the pause between two looks
// at a word, and whether spinning can pay at all.
#pragma once

#include <sched.h>
#include <time.h>

#include <cstdint>

namespace gpcard::wire_client {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// On one CPU a spin only keeps the thread or process it waits for from
// running.  Asked anew at each call: the process's CPUs may change.
inline bool MayRunOnSeveralCpus() {
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
}

inline int64_t MonotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Spins until ready() or the monotonic clock reaches end_ns; whether it
// became ready.  Offers the CPU now and then: on a busy machine the thread or
// process awaited may want this one.
template <class Ready>
bool SpinUntil(int64_t end_ns, Ready ready) {
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        CpuRelax();
        if (i % 16 != 0) continue;
        if (MonotonicNs() >= end_ns) return ready();
        if (i % 128 == 0) sched_yield();
    }
}

}  // namespace gpcard::wire_client
