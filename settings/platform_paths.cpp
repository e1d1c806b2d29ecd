#include "settings/platform_paths.h"

#include <cstdlib>

namespace tav {

const std::string& SystemRootPrefix() {
#ifdef TAV_TEST_SEAMS
    static const std::string prefix = [] {
        const char* p = std::getenv("TAV_ROOT_PREFIX");
        return std::string(p != nullptr ? p : "");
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
