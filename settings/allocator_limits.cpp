#include "settings/allocator_limits.h"

#include <fcntl.h>
#include <link.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "settings/platform_paths.h"

namespace tav {

namespace {

// The values of every entry "name=value" of GLIBC_TUNABLES, in order.
// Entries are separated by ':' and an entry's name ends at its first '=',
// as the C library reads them; an entry without '=' names nothing.
std::vector<std::string> TunableValues(const char* tunables, const std::string& name) {
    std::vector<std::string> values;
    if (tunables == nullptr) return values;
    const std::string value = tunables;
    std::size_t at = 0;
    while (at <= value.size()) {
        std::size_t end = value.find(':', at);
        if (end == std::string::npos) end = value.size();
        const std::string entry = value.substr(at, end - at);
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos && equals == name.size() && entry.compare(0, equals, name) == 0)
            values.push_back(entry.substr(equals + 1));
        at = end + 1;
    }
    return values;
}

}  // namespace

bool NamesTunable(const char* tunables, const std::string& name) { return !TunableValues(tunables, name).empty(); }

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
    if (facts.by_loader) {
        // Starting the loader's file again would run the loader with the
        // daemon's arguments ("-h: cannot open shared object file"); its
        // own options (--library-path, --preload, ...) are no longer known.
        decision.step = Step::StayOn;
        decision.reason = "started by the dynamic loader run as a program, which cannot be started again the same way";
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

// Whether the dynamic loader was run as a program with this one as its
// argument. The kernel passes the address it loaded an interpreter at in
// AT_BASE, so a program that names an interpreter (PT_INTERP) yet finds
// AT_BASE zero was loaded by a loader the kernel started as the program
// itself. A statically linked program names none and finds zero too.
bool StartedByLoader() {
    if (::getauxval(AT_BASE) != 0) return false;
    bool names_interpreter = false;
    // The first object listed is the program itself.
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_INTERP) *static_cast<bool*>(found) = true;
            return 1;
        },
        &names_interpreter);
    return names_interpreter;
}

// The path to start again under: the one this program was started with
// (the kernel names the process after it, so a link keeps its own name),
// as long as it still leads to this very file. A program replaced on disk
// meanwhile is started from its own file instead. Empty, with the reason in
// `why`, when neither can be found. (A start by the dynamic loader run as a
// program never comes here: the file would be the loader's.)
std::string PathToStartAgain(std::string& why) {
    struct stat self {};
    if (::stat("/proc/self/exe", &self) != 0) {
        const int error = errno;
        struct statfs proc {};
        if (::statfs("/proc", &proc) != 0 || proc.f_type != PROC_SUPER_MAGIC)
            why = "/proc is not mounted";
        else
            why = std::string("/proc/self/exe: ") + std::strerror(error);
        return "";
    }
    const char* started_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    struct stat named {};
    if (started_as != nullptr && ::stat(started_as, &named) == 0 && named.st_dev == self.st_dev &&
        named.st_ino == self.st_ino)
        return started_as;
    char file[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", file, sizeof file - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof file - 1) {
        why = length < 0 ? std::string("/proc/self/exe: ") + std::strerror(errno) : "its path is too long";
        return "";
    }
    file[length] = '\0';
    return file;
}

}  // namespace

StartedAgainMark MakeStartedAgainMark() {
    StartedAgainMark mark;
    // Without MFD_CLOEXEC: the new program inherits it.
    mark.fd = ::memfd_create(kStartedAgainFile, 0);
    if (mark.fd >= 0) mark.value = std::to_string(::getpid()) + ":" + std::to_string(mark.fd);
    return mark;
}

bool TakeStartedAgainMark(const char* mark) {
    if (mark == nullptr) return false;
    const std::string value = mark;
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos || value.substr(0, colon) != std::to_string(::getpid())) return false;
    const std::string number = value.substr(colon + 1);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int fd = std::stoi(number);
    // The kernel names a memory file's descriptor "/memfd:<name> (deleted)".
    const std::string expected = std::string("/memfd:") + kStartedAgainFile + " (deleted)";
    char target[64];
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + number).c_str(), target, sizeof target);
    if (length < 0 || static_cast<std::size_t>(length) != expected.size() ||
        expected.compare(0, expected.size(), target, static_cast<std::size_t>(length)) != 0)
        return false;
    ::close(fd);
    return true;
}

void RestartWithoutThreadCaches(char* argv[]) {
    // Read the mark, then take it away: the daemon's own children (scripts,
    // programs of plug-ins) are new programs and must not inherit it.
    const bool started_again = TakeStartedAgainMark(std::getenv(kStartedAgainMark));
    ::unsetenv(kStartedAgainMark);

    StartFacts facts;
    facts.tunables = std::getenv("GLIBC_TUNABLES");
    facts.started_again = started_again;
    facts.secure = SecureExecution();
    facts.by_loader = StartedByLoader();
    const ThreadCacheDecision decision = DecideThreadCaches(facts);
    if (decision.step == ThreadCacheDecision::Step::Keep) return;
    if (decision.step == ThreadCacheDecision::Step::StayOn) {
        SayCachesStayOn(decision.reason);
        return;
    }

    std::string why;
    const std::string path = PathToStartAgain(why);
    if (path.empty()) {
        SayCachesStayOn("cannot find the program's file: " + why);
        return;
    }
    // Without it the new start could not tell itself from a first one, and
    // one that lost the entry on the way would start again for ever.
    const StartedAgainMark mark = MakeStartedAgainMark();
    if (mark.fd < 0) {
        SayCachesStayOn(std::string("cannot make the mark for the new start: ") + std::strerror(errno));
        return;
    }
    // Not started again: the caches stay, and the environment is put back
    // as the starter gave it, for the programs this one starts; they do not
    // inherit the mark's descriptor either.
    const bool had_tunables = facts.tunables != nullptr;
    const std::string previous = had_tunables ? facts.tunables : "";
    const auto put_back = [&] {
        ::close(mark.fd);
        ::unsetenv(kStartedAgainMark);
        if (had_tunables)
            ::setenv("GLIBC_TUNABLES", previous.c_str(), 1);
        else
            ::unsetenv("GLIBC_TUNABLES");
    };
    if (::setenv("GLIBC_TUNABLES", decision.tunables.c_str(), 1) != 0 ||
        ::setenv(kStartedAgainMark, mark.value.c_str(), 1) != 0) {
        const int error = errno;
        put_back();
        SayCachesStayOn(std::string("cannot set the environment: ") + std::strerror(error));
        return;
    }
    ::execv(path.c_str(), argv);
    const int error = errno;
    put_back();
    SayCachesStayOn("cannot start " + path + " again: " + std::strerror(error));
}

bool ArenaCountTaken(const char* value) {
    if (value == nullptr) return false;
    // The C library's own reading of a number (glibc 2.36, the unit's; a
    // later one may refuse what follows the digits), as far as it matters:
    // the count is zero, and so out of range, unless a digit it reads is
    // not 0. A '-' only negates (modulo 2^64), which leaves zero as it is;
    // too many digits give the largest count.
    const char* at = value;
    while (*at == ' ' || *at == '\t') ++at;
    if (*at == '-' || *at == '+') ++at;
    if (*at < '0' || *at > '9') return false;
    const char* digits = "0123456789";
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        digits = "0123456789abcdefABCDEF";
        at += 2;
    } else if (at[0] == '0') {
        digits = "01234567";
    }
    for (; *at != '\0' && std::strchr(digits, *at) != nullptr; ++at)
        if (*at != '0') return true;
    return false;
}

bool ShouldLimitArenas(const char* tunables, const char* malloc_arena_max, bool secure) {
    if (secure) return true;  // the C library took no choice from the environment
    // Any entry it takes sets the count, wherever it stands.
    for (const std::string& value : TunableValues(tunables, "glibc.malloc.arena_max"))
        if (ArenaCountTaken(value.c_str())) return false;
    return !ArenaCountTaken(malloc_arena_max);
}

void LimitArenas() {
    if (ShouldLimitArenas(std::getenv("GLIBC_TUNABLES"), std::getenv("MALLOC_ARENA_MAX"), SecureExecution()))
        ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace tav
