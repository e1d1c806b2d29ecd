// FsuBaseHAL::AutoDetect: the channels of the "unicom_su" board, found in
// its driver's sysfs tree and among its /dev nodes.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>

#include "hal/fsu_base_hal.h"
#include "hal/host_path.h"

namespace {

const char kBoardTree[] = "/sys/unicom_su/";
const char kDevDir[] = "/dev/";

// Lists a directory in the order it yields its entries ("." and ".."
// left out). False when it cannot be opened or reading fails part-way;
// the entries seen before the failure have been handed on.
bool ListDirectory(const std::string& dir, const std::function<void(const std::string&)>& visit) {
    DIR* d = ::opendir(tav::HostPath(dir).c_str());
    if (d == nullptr) return false;
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            ok = (errno == 0);
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        visit(name);
    }
    ::closedir(d);
    return ok;
}

// Channel number in a name minus one: unicomSP1 is serial port 0, di0 is
// DI -1. Numbers an int cannot hold name no channel.
std::optional<int> IndexFromDigits(const std::string& digits) {
    errno = 0;
    const long long n = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || n - 1 < INT_MIN || n - 1 > INT_MAX) return std::nullopt;
    return static_cast<int>(n - 1);
}

struct Pattern {
    std::regex re;
    FsuBaseHAL::PathMap* paths;
};

// Stores `path` under the first pattern that matches it; the index, or
// nothing when none matched.
std::optional<int> Classify(const std::string& path, const Pattern* patterns, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::smatch m;
        if (!std::regex_search(path, m, patterns[i].re)) continue;
        const std::optional<int> index = IndexFromDigits(m[1].str());
        if (index) (*patterns[i].paths)[*index] = path;
        return index;
    }
    return std::nullopt;
}

}  // namespace

int FsuBaseHAL::AutoDetect() {
    const Pattern channels[] = {
        {std::regex("di(\\d+)$"), &di_paths_},
        {std::regex("do(\\d+)$"), &do_paths_},
        {std::regex("ai(\\d+)$"), &ai_paths_},
    };
    const bool tree_listed = ListDirectory(kBoardTree, [&](const std::string& name) {
        const std::string path = std::string(kBoardTree) + name;
        std::cout << path << std::endl;
        Classify(path, channels, std::size(channels));
    });
    if (!tree_listed) std::cout << kBoardTree << " not found" << std::endl;

    const std::regex board_node("^/dev/unicom");
    // unicomSP(\d+)$ does not match unicomSPI0, so SPI nodes reach their own map.
    const Pattern nodes[] = {
        {std::regex("unicomSP(\\d+)$"), &sp_paths_},
        {std::regex("unicomI2C(\\d+)$"), &i2c_paths_},
        {std::regex("unicomSPI(\\d+)$"), &spi_paths_},
        {std::regex("unicomCAN(\\d+)$"), &can_paths_},
    };
    // An unlistable /dev/ leaves the node maps as they are.
    ListDirectory(kDevDir, [&](const std::string& name) {
        const std::string path = std::string(kDevDir) + name;
        if (!std::regex_search(path, board_node)) return;
        if (const std::optional<int> index = Classify(path, nodes, std::size(nodes)))
            std::cout << *index << " " << path << std::endl;
    });

    std::cout << "Auto Detect Done " << std::endl;
    return 0;
}
