// The C library's allocator, held to what the whole daemon uses at once.
//
// glibc gives every thread an arena of its own (up to eight a core) and a
// cache of the blocks it freed (up to seven of each size below 1 KiB).
// Each keeps the most its own thread ever needed, and the daemon's forty-odd
// threads meet their busiest moments at different times (a peer dropping
// and coming back, a burst of alerts and their notices), so the sum of
// those high marks kept rising for hours after the memory in use had
// levelled off: several hundred KiB an hour at a high alert rate. With two
// arenas and no per-thread caches, a freed block goes back where any
// thread takes it again.
#pragma once

#include <string>

namespace tav {

// The GLIBC_TUNABLES entry that turns the per-thread caches off.
inline constexpr const char* kNoThreadCacheTunable = "glibc.malloc.tcache_count=0";

// The mark a start leaves for the start it makes of itself:
// "<pid>:<descriptor>", the pid (which the new program keeps) and an open
// descriptor on a memory file named kStartedAgainFile that the new program
// inherits. Only a process holding both has been started again already: a
// value inherited from a starter, or one a starter set to the starter's own
// pid just before starting the daemon in its place, counts for nothing, and
// the daemon's children never see either.
inline constexpr const char* kStartedAgainMark = "TAVDEVICE_STARTED_AGAIN";
inline constexpr const char* kStartedAgainFile = "tavdevice-started-again";

// A mark for the new start: `value` for kStartedAgainMark, and the
// descriptor it names, left open across execv. `fd` is -1 (and errno set)
// when no descriptor could be made.
struct StartedAgainMark {
    std::string value;
    int fd = -1;
};
StartedAgainMark MakeStartedAgainMark();

// Whether `mark` (kStartedAgainMark as this process found it, or null) was
// left by this very process before it started again. The descriptor it
// names is closed then, so that the programs the daemon starts do not
// inherit it; any other descriptor is left alone.
bool TakeStartedAgainMark(const char* mark);

// What this start knows when it decides.
struct StartFacts {
    const char* tunables = nullptr;  // GLIBC_TUNABLES as this start sees it (null when unset)
    bool started_again = false;      // this process has started itself again once already
    bool secure = false;             // a secure execution: set-user-ID, set-group-ID or file capabilities
    // Started by running the dynamic loader as a program ("ld.so [options]
    // ./TAVDevice"): the program's file is then the loader's, and starting
    // that again would hand the daemon's arguments to the loader.
    bool by_loader = false;
};

struct ThreadCacheDecision {
    enum class Step {
        Keep,        // the entry is in force (ours, or a starter's own choice): nothing to do
        StartAgain,  // start again with `tunables`
        StayOn,      // the caches stay on; `reason` says why
    };
    Step step = Step::Keep;
    std::string tunables;
    std::string reason;
};

// Whether to start again without the per-thread caches. Never more than
// once, and never in a secure execution: the C library then drops
// glibc.malloc.tcache_count from GLIBC_TUNABLES before main, so the new
// start would never see the entry and would start again for ever. Nor
// after a start by the dynamic loader run as a program, which cannot be
// repeated as it was made.
ThreadCacheDecision DecideThreadCaches(const StartFacts& facts);

// Whether GLIBC_TUNABLES names the tunable `name` (an entry "name=...").
bool NamesTunable(const char* tunables, const std::string& name);

// The C library reads GLIBC_TUNABLES only as a program starts. When it
// does not name the per-thread caches yet, this sets it and starts the
// program again in place: the same process, arguments, directory and
// descriptors, under the path it was started with, so that it keeps its
// name (a watchdog looking for "tavd" through a link still finds it).
// Returns when that is not needed, or when the caches stay on (said in one
// line on standard error; the daemon then runs with them). Call first in
// main, before any thread, lock or output.
void RestartWithoutThreadCaches(char* argv[]);

// Whether the C library takes `value` as a count of arenas: read as it
// reads numbers (blanks and tabs, one sign, then decimal, octal after a
// leading 0 or hexadecimal after 0x, up to the first other character), a
// count of 0 is out of its range and ignored. A value too large for 64
// bits, or a negative one (taken modulo 2^64), sets no limit in effect, but
// it is taken.
bool ArenaCountTaken(const char* value);

// Whether to hold the allocator to two arenas: not when the starter chose
// the count itself (glibc.malloc.arena_max in GLIBC_TUNABLES, or
// MALLOC_ARENA_MAX) and the C library took that choice, which it does not
// in a secure execution, nor for a value it ignores (0, empty, "abc").
bool ShouldLimitArenas(const char* tunables, const char* malloc_arena_max, bool secure);

// At most two arenas, unless the starter chose otherwise. Call before the
// first thread starts.
void LimitArenas();

}  // namespace tav
