#include "settings/allocator_limits.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
    // The file itself, not /proc/self/exe: the process takes its name from
    // the path it is started with, and watchdogs and board scripts find the
    // daemon by that name ("TAVDevice", not "exe").
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof self - 1) {
        std::fprintf(stderr, "allocator: per-thread caches stay on (cannot find the program's file)\n");
        return;
    }
    self[length] = '\0';
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
    ::execv(self, argv);
    const int error = errno;
    // Not started again (no /proc, say): the caches stay, and so does the
    // value, so that a program this one starts does not try again either.
    std::fprintf(stderr, "allocator: per-thread caches stay on (cannot start again: %s)\n", std::strerror(error));
}

void LimitArenas() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace tav
