#include "settings/allocator_limits.h"

#include <malloc.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/platform_paths.h"

namespace tav {

bool NamesTunable(const char* tunables, const std::string& name) {
    if (tunables == nullptr) return false;
    // Entries "name=value" separated by ':', as the C library reads them.
    const std::string value = tunables;
    std::size_t at = 0;
    while (at <= value.size()) {
        std::size_t end = value.find(':', at);
        if (end == std::string::npos) end = value.size();
        const std::string entry = value.substr(at, end - at);
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos && entry.compare(0, equals, name) == 0 && equals == name.size()) return true;
        at = end + 1;
    }
    return false;
}

ThreadCacheDecision DecideThreadCaches(const StartFacts& facts) {
    ThreadCacheDecision decision;
    using Step = ThreadCacheDecision::Step;
    if (facts.secure) {
        // The C library drops or ignores the entry in a secure execution,
        // whoever set it: starting again could never turn the caches off.
        decision.step = Step::StayOn;
        decision.reason = "a set-user-ID or capability start: the C library ignores GLIBC_TUNABLES";
        return decision;
    }
    if (NamesTunable(facts.tunables, "glibc.malloc.tcache_count")) return decision;  // Keep
    if (facts.started_again) {
        // Something between the two starts took the entry away; a third
        // start would fare no better.
        decision.step = Step::StayOn;
        decision.reason = "started again, but GLIBC_TUNABLES lost glibc.malloc.tcache_count on the way";
        return decision;
    }
    decision.step = Step::StartAgain;
    // In front: /proc/<pid>/environ then starts with it, whatever follows.
    const std::string current = facts.tunables != nullptr ? facts.tunables : "";
    decision.tunables =
        current.empty() ? kNoThreadCacheTunable : std::string(kNoThreadCacheTunable) + ":" + current;
    return decision;
}

namespace {

void SayCachesStayOn(const std::string& reason) {
    std::fprintf(stderr, "allocator: per-thread caches stay on (%s)\n", reason.c_str());
}

// The path to start again under: the one this program was started with
// (the kernel names the process after it, so a link keeps its own name),
// as long as it still leads to this very file. A program started by the
// dynamic loader by hand, or replaced on disk meanwhile, is started from
// its own file instead. Empty when neither can be found.
std::string PathToStartAgain() {
    struct stat self {};
    if (::stat("/proc/self/exe", &self) != 0) return "";
    const char* started_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    struct stat named {};
    if (started_as != nullptr && ::stat(started_as, &named) == 0 && named.st_dev == self.st_dev &&
        named.st_ino == self.st_ino)
        return started_as;
    char file[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", file, sizeof file - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof file - 1) return "";
    file[length] = '\0';
    return file;
}

}  // namespace

void RestartWithoutThreadCaches(char* argv[]) {
    // Read the mark, then take it away: the daemon's own children (scripts,
    // programs of plug-ins) are new programs and must not inherit it.
    const char* mark = std::getenv(kStartedAgainMark);
    const std::string own_pid = std::to_string(::getpid());
    const bool started_again = mark != nullptr && own_pid == mark;
    ::unsetenv(kStartedAgainMark);

    StartFacts facts;
    facts.tunables = std::getenv("GLIBC_TUNABLES");
    facts.started_again = started_again;
    facts.secure = SecureExecution();
    const ThreadCacheDecision decision = DecideThreadCaches(facts);
    if (decision.step == ThreadCacheDecision::Step::Keep) return;
    if (decision.step == ThreadCacheDecision::Step::StayOn) {
        SayCachesStayOn(decision.reason);
        return;
    }

    const std::string path = PathToStartAgain();
    if (path.empty()) {
        SayCachesStayOn("cannot find the program's file");
        return;
    }
    // Kept for putting back should the new start fail.
    const bool had_tunables = facts.tunables != nullptr;
    const std::string previous = had_tunables ? facts.tunables : "";
    if (::setenv("GLIBC_TUNABLES", decision.tunables.c_str(), 1) != 0 ||
        ::setenv(kStartedAgainMark, own_pid.c_str(), 1) != 0) {
        SayCachesStayOn(std::string("cannot set the environment: ") + std::strerror(errno));
        return;
    }
    ::execv(path.c_str(), argv);
    const int error = errno;
    // Not started again: the caches stay, and the environment is put back
    // as the starter gave it, for the programs this one starts.
    ::unsetenv(kStartedAgainMark);
    if (had_tunables)
        ::setenv("GLIBC_TUNABLES", previous.c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
    SayCachesStayOn("cannot start " + path + " again: " + std::strerror(error));
}

bool ShouldLimitArenas(const char* tunables, const char* malloc_arena_max, bool secure) {
    if (secure) return true;  // the C library took no choice from the environment
    if (NamesTunable(tunables, "glibc.malloc.arena_max")) return false;
    return malloc_arena_max == nullptr || *malloc_arena_max == '\0';
}

void LimitArenas() {
    if (ShouldLimitArenas(std::getenv("GLIBC_TUNABLES"), std::getenv("MALLOC_ARENA_MAX"), SecureExecution()))
        ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace tav
