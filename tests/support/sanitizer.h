// Whether this program is built with a sanitizer that brings its own
// allocator and runtime (AddressSanitizer or ThreadSanitizer): the daemon
// built alongside is, too.
#pragma once

namespace tavtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace tavtest
