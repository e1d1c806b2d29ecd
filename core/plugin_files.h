// File rules of the plug-in folders: which entries are plug-ins, what a
// plug-in is called, and which file the loader opens for it.
#pragma once

#include <string>
#include <vector>

// Appends to `out` the paths (folder + "/" + entry) of the files under
// `folder` whose extension is exactly `extension` (case matters; a name
// without '.' is its own extension), or of every file when `extension` is
// empty. Entries come in the order the directory yields them. Folders are
// skipped unless `recursive`, which queues them breadth first. A folder
// that cannot be opened prints "Could not open \"<folder>\" directory." on
// standard error and leaves `out` unchanged.
void ListFiles(std::vector<std::string>& out, const std::string& folder,
               const std::string& extension, bool recursive);

// The file name without folder and without its last extension:
// "./SPPlugins/modbus.so" gives "modbus", "a.b.so" gives "a.b".
std::string PluginNameFromPath(const std::string& path);

// The path unchanged when its file name has an extension, else the path
// with ".so" appended.
std::string ResolvePluginPath(const std::string& path);
