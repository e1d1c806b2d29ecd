// Fixed system paths (/sys, /dev, /tmp/tavdevice.pid, /sbin/reboot, board
// scripts) go through SystemPath so that tests can move them below a
// private root. Production builds use the paths exactly as given.
#pragma once

#include <string>

namespace tav {

// With test seams compiled in and TAV_ROOT_PREFIX set in the environment,
// returns the prefix followed by `absolute`; otherwise `absolute` itself.
std::string SystemPath(const std::string& absolute);

// The prefix in force ("" in production).
const std::string& SystemRootPrefix();

}  // namespace tav
