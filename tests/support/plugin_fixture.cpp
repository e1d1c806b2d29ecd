/*
 * Finds built test plug-ins under the build's binary directory, copies one into a plug-in folder
 * after creating the folders above it, and reads a journal file line by line.
 */
#include "plugin_fixture.h"

#include <fstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "test_support.h"

namespace fs = boost::filesystem;

namespace tavtest {

std::string BuiltPluginPath(const std::string& name) {
    return std::string(TAV_BINARY_DIR) + "/test-plugins/" + name + ".so";
}

void InstallPlugin(const std::string& name, const std::string& destination) {
    const fs::path target(destination);
    fs::create_directories(target.parent_path());
    CopyFile(BuiltPluginPath(name), destination);
}

// A missing file leaves the stream failed, so the loop reads nothing and an empty vector comes
// back.
std::vector<std::string> ReadJournal(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace tavtest
