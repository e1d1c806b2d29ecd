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

// The GLIBC_TUNABLES value to start again with, given the one the process
// has (null when unset): the entry above in front of it. Empty when the
// value names the per-thread caches already, by an earlier start or by
// whoever started the daemon, whose choice is kept.
std::string TunablesWithoutThreadCaches(const char* current);

// The C library reads GLIBC_TUNABLES only as a program starts. When it
// does not name the per-thread caches yet, this sets it and starts the
// program again in place: the same process, arguments, directory and
// descriptors. Returns when that is not needed, or when the new start
// fails (said on standard error; the daemon then runs with the caches).
// Call first in main, before any thread, lock or output.
void RestartWithoutThreadCaches(char* argv[]);

// At most two arenas. Call before the first thread starts.
void LimitArenas();

}  // namespace tav
