// What a short spin before a sleep needs on Linux: the pause between two looks
// at a word, and whether spinning can pay at all.
#pragma once

#include <sched.h>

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

}  // namespace gpcard::wire_client
