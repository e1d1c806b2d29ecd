/*
 * Maps absolute system paths onto files under one process-wide temporary root.
 * InstallFakeSystemRoot creates that root once and exports it in TAV_ROOT_PREFIX. FakeBoardTree
 * prefixes each system path with the root and reads, writes, checks or removes the physical file,
 * using the test_support file helpers. Both construction and destruction clear sys, dev and data4,
 * so files from one test never reach the next.
 */
#include "support/hal_fake_board.h"

#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include "support/test_support.h"

namespace tavtest {

const std::string& InstallFakeSystemRoot() {
    // A function-local static is initialised only once, on the first call; setenv's last argument
    // of 1 overwrites any value already set.
    static const std::unique_ptr<TempDir> dir = [] {
        auto d = std::make_unique<TempDir>("tav-sysroot");
        ::setenv("TAV_ROOT_PREFIX", d->path().c_str(), 1);
        return d;
    }();
    return dir->path();
}

FakeBoardTree::FakeBoardTree() : root_(InstallFakeSystemRoot()) { Clean(); }

FakeBoardTree::~FakeBoardTree() { Clean(); }

void FakeBoardTree::Clean() {
    boost::system::error_code ec;
    // The error_code overload treats a missing part as nothing to do rather than throwing.
    for (const char* part : {"/sys", "/dev", "/data4"}) boost::filesystem::remove_all(root_ + part, ec);
}

// Plain concatenation, so system paths must begin with "/": root R and "/dev/ttyS0" give R +
// "/dev/ttyS0".
std::string FakeBoardTree::Physical(const std::string& system_path) const { return root_ + system_path; }

void FakeBoardTree::AddBoardEntry(const std::string& name, const std::string& text) {
    WriteSystemFile("/sys/unicom_su/" + name, text);
}

void FakeBoardTree::AddEmptyBoardTree() {
    boost::filesystem::create_directories(Physical("/sys/unicom_su"));
}

void FakeBoardTree::AddDevNode(const std::string& name) { WriteSystemFile("/dev/" + name, ""); }

std::string FakeBoardTree::WriteSystemFile(const std::string& system_path, const std::string& text) {
    WriteFile(Physical(system_path), text);
    return system_path;
}

std::string FakeBoardTree::ReadSystemFile(const std::string& system_path) const {
    return ReadFile(Physical(system_path));
}

bool FakeBoardTree::Exists(const std::string& system_path) const {
    struct stat st {};
    // lstat succeeds on a symbolic link itself, so a link counts as existing even when its target
    // does not.
    return ::lstat(Physical(system_path).c_str(), &st) == 0;
}

void FakeBoardTree::Remove(const std::string& system_path) {
    boost::system::error_code ec;
    // Removes whole directory trees as well as single files; any error is ignored.
    boost::filesystem::remove_all(Physical(system_path), ec);
}

std::string FakeBoardTree::AddGpio(int number, const std::string& text) {
    // For example, AddGpio(17) writes "/sys/class/gpio/gpio17/value" and returns that system path.
    return WriteSystemFile("/sys/class/gpio/gpio" + std::to_string(number) + "/value", text);
}

std::string FakeBoardTree::GpioValue(int number) const {
    return ReadSystemFile("/sys/class/gpio/gpio" + std::to_string(number) + "/value");
}

}  // namespace tavtest
