// Which sanitizer the build runs under, for the few places whose fast path a
// sanitizer cannot follow (a fence, a system call it does not intercept) or
// would hide a fault behind (kept blocks).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define GPCARD_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GPCARD_THREAD_SANITIZER 1
#endif
#endif
#ifndef GPCARD_THREAD_SANITIZER
#define GPCARD_THREAD_SANITIZER 0
#endif

#if defined(__SANITIZE_ADDRESS__)
#define GPCARD_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GPCARD_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef GPCARD_ADDRESS_SANITIZER
#define GPCARD_ADDRESS_SANITIZER 0
#endif
