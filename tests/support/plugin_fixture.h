// Test plug-ins: where the build puts them, how a test lays them out in a
// plug-in folder, and how it reads what their devices recorded.
#pragma once

#include <string>
#include <vector>

namespace tavtest {

// The built test plug-in `name` (without ".so"), e.g. "fakesp".
std::string BuiltPluginPath(const std::string& name);

// Copies the built plug-in `name` to `destination` (a full file path,
// folders created). A copy, not a link: two copies are two libraries.
void InstallPlugin(const std::string& name, const std::string& destination);

// The lines a fake device appended to its journal file (the "journal"
// member of its "appSetting"); empty when there is none yet.
std::vector<std::string> ReadJournal(const std::string& path);

}  // namespace tavtest
