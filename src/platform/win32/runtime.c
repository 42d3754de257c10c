/*
 * The few C library functions that gpcard.dll needs, so that the DLL links
 * without the C runtime and imports nothing but KERNEL32, SETUPAPI and
 * USER32.  The compiler also emits calls to memcpy, memmove, memset and
 * memcmp for plain copies and comparisons of records.
 *
 * Built with -fno-tree-loop-distribute-patterns: otherwise GCC turns these
 * very loops back into calls of themselves.
 */
#include <stddef.h>

/* rep movsb / rep stosb: as fast as a library copy for the sizes used here. */
void *memcpy(void *destination, const void *source, size_t count) {
    void *d = destination;
    const void *s = source;
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    return destination;
}

void *memmove(void *destination, const void *source, size_t count) {
    unsigned char *d = destination;
    const unsigned char *s = source;
    if (d < s) {
        while (count-- > 0) *d++ = *s++;
    } else {
        while (count > 0) {
            --count;
            d[count] = s[count];
        }
    }
    return destination;
}

void *memset(void *destination, int value, size_t count) {
    void *d = destination;
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
    return destination;
}

int memcmp(const void *left, const void *right, size_t count) {
    const unsigned char *l = left;
    const unsigned char *r = right;
    for (; count > 0; --count, ++l, ++r) {
        if (*l != *r) return *l < *r ? -1 : 1;
    }
    return 0;
}

size_t strnlen(const char *text, size_t limit) {
    size_t length = 0;
    while (length < limit && text[length] != '\0') ++length;
    return length;
}

size_t strlen(const char *text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}
