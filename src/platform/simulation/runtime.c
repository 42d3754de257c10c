/*
 * The C library functions that the simulation DLL needs beyond those of
 * platform/win32/runtime.c: it links no C runtime either.  The wire client
 * core and the simulation's own objects allocate with malloc and free, on
 * the process heap.
 */
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

void *malloc(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size != 0 ? size : 1); }

void *calloc(size_t count, size_t size) {
    if (size != 0 && count > (size_t)-1 / size) return NULL;
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, count * size != 0 ? count * size : 1);
}

void *realloc(void *block, size_t size) {
    if (block == NULL) return malloc(size);
    return HeapReAlloc(GetProcessHeap(), 0, block, size != 0 ? size : 1);
}

void free(void *block) {
    if (block != NULL) HeapFree(GetProcessHeap(), 0, block);
}

int strcmp(const char *left, const char *right) {
    const unsigned char *l = (const unsigned char *)left;
    const unsigned char *r = (const unsigned char *)right;
    for (; *l != '\0' && *l == *r; ++l, ++r) {
    }
    return *l < *r ? -1 : *l > *r;
}

void *memchr(const void *block, int value, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (((const unsigned char *)block)[i] == (unsigned char)value) return (char *)(uintptr_t)block + i;
    }
    return NULL;
}
