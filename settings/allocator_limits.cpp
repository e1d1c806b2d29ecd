#include "settings/allocator_limits.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tav {

std::string TunablesWithoutThreadCaches(const char* current) {
    const std::string value = current != nullptr ? current : "";
    if (value.find("glibc.malloc.tcache_count=") != std::string::npos) return "";
    // In front: /proc/<pid>/environ then starts with it, whatever follows.
    return value.empty() ? kNoThreadCacheTunable : std::string(kNoThreadCacheTunable) + ":" + value;
}

void RestartWithoutThreadCaches(char* argv[]) {
    const std::string tunables = TunablesWithoutThreadCaches(std::getenv("GLIBC_TUNABLES"));
    if (tunables.empty()) return;
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    const int error = errno;
    // Not started again (no /proc, say): the caches stay, and so does the
    // value, so that a program this one starts does not try again either.
    std::fprintf(stderr, "allocator: per-thread caches stay on (cannot start again: %s)\n", std::strerror(error));
}

void LimitArenas() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace tav
