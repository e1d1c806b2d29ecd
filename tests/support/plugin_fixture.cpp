#include "plugin_fixture.h"

#include <fstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace tavtest {

std::string BuiltPluginPath(const std::string& name) {
    return std::string(TAV_BINARY_DIR) + "/test-plugins/" + name + ".so";
}

void InstallPlugin(const std::string& name, const std::string& destination) {
    const fs::path target(destination);
    fs::create_directories(target.parent_path());
    fs::copy_file(BuiltPluginPath(name), target, fs::copy_options::overwrite_existing);
}

std::vector<std::string> ReadJournal(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace tavtest
