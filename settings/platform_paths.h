// Fixed system paths (/sys, /dev, /tmp/tavdevice.pid, /sbin/reboot, board
// scripts) go through SystemPath so that tests can move them below a
// private root. Production builds use the paths exactly as given.
#pragma once

#include <string>

namespace tav {

// With test seams compiled in and TAV_ROOT_PREFIX set in the environment,
// returns the prefix followed by `absolute`; otherwise `absolute` itself.
// A secure execution never takes the prefix: whoever starts a set-user-ID
// or capability copy sets its environment, and must not choose which
// "reboot" or sysfs file the daemon uses with privileges that are not
// theirs.
std::string SystemPath(const std::string& absolute);

// The prefix in force ("" in production).
const std::string& SystemRootPrefix();

// Whether this process is a secure execution: started from a set-user-ID
// or set-group-ID file, or one whose file capabilities raised its
// privileges, by someone without them (the kernel's AT_SECURE).
bool SecureExecution();

}  // namespace tav
