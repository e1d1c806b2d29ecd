/*
 * Absolute paths go through SystemPath; empty and relative paths come back unchanged.
 */
#include "hal/host_path.h"

#include "settings/platform_paths.h"

namespace tav {

std::string HostPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return SystemPath(path);
    return path;
}

}  // namespace tav
