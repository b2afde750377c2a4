#pragma once

// Tests that cap the address space or measure memory growth need to know whether
// AddressSanitizer is in the process: it reserves terabytes of address space and keeps a shadow
// of every block. GCC announces it with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VQU_TESTING_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQU_TESTING_ADDRESS_SANITIZER 1
#endif
#endif
