/*
 * query_bench.c - the C side of the Python query benchmark: a query (gp_wrt
 * of "*IDN?" and gp_red of the answer) repeated, as a C program makes it.
 *
 *   gpcard-query-bench ADDRESS COUNT   prints the nanoseconds per query
 */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gpcard.h"

static double now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* One query; the answer's length found as a C program finds it, from the NUL. */
static int query(const char *address, char *answer, unsigned size)
{
    int status = gp_wrt(address, "*IDN?\n");
    if (status != 0)
        return status;
    memset(answer, 0, size);
    status = gp_red(address, answer, size - 1);
    if (status == 0 && strlen(answer) == 0)
        status = -1;
    return status;
}

int main(int argc, char **argv)
{
    char answer[256];
    long count, i;
    double start;

    if (argc != 3 || (count = strtol(argv[2], NULL, 10)) <= 0) {
        fprintf(stderr, "usage: gpcard-query-bench ADDRESS COUNT\n");
        return 2;
    }
    if (gp_tmout(2) != 0) {
        fprintf(stderr, "gpcard-query-bench: no card\n");
        return 1;
    }
    gp_delm(0, 0);
    for (i = 0; i < 50; i++)
        if (query(argv[1], answer, sizeof answer) != 0) {
            fprintf(stderr, "gpcard-query-bench: the query failed\n");
            return 1;
        }
    start = now_ns();
    for (i = 0; i < count; i++)
        if (query(argv[1], answer, sizeof answer) != 0)
            return 1;
    printf("%.0f\n", (now_ns() - start) / (double)count);
    return 0;
}
