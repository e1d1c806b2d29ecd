/*
 * Maps fixed absolute system paths onto an optional test root: SystemPath prepends
 * SystemRootPrefix, which only test-seam builds read from TAV_ROOT_PREFIX, refusing it under a
 * secure execution.
 */
#include "settings/platform_paths.h"

#include <sys/auxv.h>

#include <cstdio>
#include <cstdlib>

namespace tav {

bool SecureExecution() { return ::getauxval(AT_SECURE) != 0; }

const std::string& SystemRootPrefix() {
#ifdef TAV_TEST_SEAMS
    // The lambda runs once, at the first call, so later changes to the environment have no effect.
    static const std::string prefix = [] {
        const char* p = std::getenv("TAV_ROOT_PREFIX");
        if (p == nullptr || *p == '\0') return std::string();
        if (SecureExecution()) {
            std::fprintf(stderr,
                         "TAV_ROOT_PREFIX is ignored: a set-user-ID or capability start uses the system's own paths\n");
            return std::string();
        }
        return std::string(p);
    }();
#else
    static const std::string prefix;
#endif
    return prefix;
}

std::string SystemPath(const std::string& absolute) {
    const std::string& prefix = SystemRootPrefix();
    if (prefix.empty()) return absolute;
    return prefix + absolute;
}

}  // namespace tav
