// Pieces of the start-up sequence that do not need the subsystems.
#pragma once

#include <string>

namespace tav {

enum class LockResult { Held, HeldByOther, Unavailable };

// Opens the single-instance lock file and takes an exclusive, non-blocking
// flock on it. The descriptor is kept open (close-on-exec) for the life of
// the process. Only "another process holds it" stops start-up; a file that
// cannot be opened or locked otherwise leaves the process running unlocked.
LockResult AcquireInstanceLock(const std::string& path);

// "TAVDevice Version:TAVDeviceAsync-<build date> GCC Version:<x.y.z>\n"
std::string BannerLine();

// Pass phrase of the device's private key (device.key).
std::string key_password_callback(std::size_t max_length, int purpose);

// Leading decimal number of a text as strtol reads it, 0 when there is none.
long LeadingNumber(const std::string& text);

// Threads to start for a pool whose option asks for `count`: a pool without
// a thread would never run anything queued on its context, so a count below
// 1 becomes 1 and says so on standard output.
int PoolThreads(const char* option, int count);

}  // namespace tav
