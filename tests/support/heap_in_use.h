// Bytes the whole test process holds on its heap right now, for tests that
// show a peer cannot make the code under test hold memory. Under
// AddressSanitizer the allocator is the sanitizer's, which mallinfo2 does
// not see, and it keeps freed blocks aside for a while: there only its
// count of live bytes tells.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define TAV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAV_TEST_ASAN 1
#endif
#endif
#ifdef TAV_TEST_ASAN
// GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavtest {

inline std::size_t HeapInUse() {
#ifdef TAV_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks and those mapped on their own
#endif
}

}  // namespace tavtest
