/*
 * Finds plug-in files in folders and works out a plug-in's name and the file to open from a path.
 * ListFiles walks folders breadth first through a queue of pending paths. The two path functions
 * share one rule: only the text after the last '/' or '\\' counts as the file name.
 */
#include "core/plugin_files.h"

#include <cstdio>
#include <deque>

#include <dirent.h>

namespace {

// Position of the last folder separator ('/' or '\\'), or npos.
std::string::size_type LastSeparator(const std::string& path) {
    return path.find_last_of("/\\");
}

bool OpensAsDirectory(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    closedir(dir);
    return true;
}

std::string ExtensionOf(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

void ListFiles(std::vector<std::string>& out, const std::string& folder,
               const std::string& extension, bool recursive) {
    if (!OpensAsDirectory(folder)) {
        std::fprintf(stderr, "Could not open \"%s\" directory.\n", folder.c_str());
        return;
    }
    // The start folder is opened again in the loop; a subfolder that fails to open here is skipped
    // without a message.
    std::deque<std::string> pending{folder};
    while (!pending.empty()) {
        const std::string current = pending.front();
        pending.pop_front();
        DIR* dir = opendir(current.c_str());
        if (dir == nullptr) continue;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string full = current + "/" + name;
            // An entry counts as a folder only when opendir succeeds on it, so a folder that
            // cannot be opened is matched as a file.
            if (OpensAsDirectory(full)) {
                if (recursive) pending.push_back(full);
                continue;
            }
            if (extension.empty() || ExtensionOf(name) == extension) out.push_back(full);
        }
        closedir(dir);
    }
}

std::string PluginNameFromPath(const std::string& path) {
    const auto separator = LastSeparator(path);
    const auto start = separator == std::string::npos ? 0 : separator + 1;
    std::string name = path.substr(start);
    const auto dot = path.rfind('.');
    // The dot must lie within the file name: in "./x/a" the dot at 0 is before start 4, so "a"
    // stays whole.
    if (dot != std::string::npos && dot >= start) name.resize(dot - start);
    return name;
}

std::string ResolvePluginPath(const std::string& path) {
    const auto separator = LastSeparator(path);
    const auto start = separator == std::string::npos ? 0 : separator + 1;
    // Searching from start ignores dots in folder names, so "./SPPlugins/modbus" still gains
    // ".so".
    if (path.find('.', start) != std::string::npos) return path;
    return path + ".so";
}
