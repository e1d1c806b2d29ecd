// A fake board under the private root that tav::SystemPath redirects into:
// the driver tree "/sys/unicom_su/", device nodes under "/dev/", GPIO value
// files "/sys/class/gpio/gpio<N>/value" and any other channel file, all as
// plain files holding decimal text.
//
// The root is fixed for the life of a test process (the seam reads
// TAV_ROOT_PREFIX once), so InstallFakeSystemRoot() must run before
// anything calls tav::SystemPath: call it first in the test binary's main.
#pragma once

#include <string>

namespace tavtest {

// Creates the process's private root once, sets TAV_ROOT_PREFIX to it and
// returns it. The directory is removed at process exit.
const std::string& InstallFakeSystemRoot();

// One test's view of the fake root. Construction and destruction empty the
// parts of the root a test may fill (sys/, dev/, data4/), so every test
// starts from an empty system.
class FakeBoardTree {
public:
    FakeBoardTree();
    ~FakeBoardTree();
    FakeBoardTree(const FakeBoardTree&) = delete;
    FakeBoardTree& operator=(const FakeBoardTree&) = delete;

    // Where a system path really lives: root + path.
    std::string Physical(const std::string& system_path) const;

    // "/sys/unicom_su/<name>" holding `text`.
    void AddBoardEntry(const std::string& name, const std::string& text = "0\n");
    // Creates "/sys/unicom_su/" with nothing in it.
    void AddEmptyBoardTree();
    // "/dev/<name>" as a plain file.
    void AddDevNode(const std::string& name);
    // Any file below the root, parents created; returns `system_path`.
    std::string WriteSystemFile(const std::string& system_path, const std::string& text);
    std::string ReadSystemFile(const std::string& system_path) const;
    bool Exists(const std::string& system_path) const;
    void Remove(const std::string& system_path);

    // "/sys/class/gpio/gpio<number>/value" holding `text`; its system path.
    std::string AddGpio(int number, const std::string& text = "0");
    std::string GpioValue(int number) const;

private:
    void Clean();
    std::string root_;
};

}  // namespace tavtest
