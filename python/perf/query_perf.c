/*
 * query_perf.c - the C side of the Python query benchmark: a query (gp_wrt
 * of "*IDN?" and gp_red of the answer) repeated, as a C program makes it.
 * Built as a module (libgpcard_query_perf.so) that python/perf/query_perf.py
 * loads beside the library.
 */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "gpcard.h"

static double now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* One query; the answer's length found as a C program finds it, from the NUL. */
static int query(const char *address, char *answer, unsigned size) {
    int status = gp_wrt(address, "*IDN?\n");
    if (status != 0) return status;
    memset(answer, 0, size);
    status = gp_red(address, answer, size - 1);
    if (status == 0 && strlen(answer) == 0) status = -1;
    return status;
}

/* count queries in C; the nanoseconds per query, or -1 when one failed.  The
   benchmark calls it from the Python process itself, so that both sides run
   in one process on one connection to the driver. */
double gpcard_perf_query_loop(const char *address, long count) {
    char answer[256];
    long i;
    double start;

    for (i = 0; i < 50; i++)
        if (query(address, answer, sizeof answer) != 0) return -1.0;
    start = now_ns();
    for (i = 0; i < count; i++)
        if (query(address, answer, sizeof answer) != 0) return -1.0;
    return (now_ns() - start) / (double)count;
}
