// Replays the files and folders named on the command line through
// LLVMFuzzerTestOneInput, for builds without libFuzzer: every target keeps
// compiling and its seeds keep passing in every test run. Arguments that
// start with '-' (libFuzzer's options) are ignored, so a target is called
// the same way with and without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int Run(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int failures = 0, runs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-') continue;
        if (DIR* dir = ::opendir(arg.c_str())) {
            while (dirent* e = ::readdir(dir)) {
                if (e->d_name[0] == '.') continue;
                failures += Run(arg + "/" + e->d_name);
                ++runs;
            }
            ::closedir(dir);
        } else {
            failures += Run(arg);
            ++runs;
        }
    }
    std::printf("%d inputs replayed\n", runs);
    return failures != 0 || runs == 0;
}
