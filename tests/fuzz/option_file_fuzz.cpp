// The option file TAVDevice.conf as start-up loads it, behind an empty
// command line: any text either loads or yields an error naming what was
// wrong; nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "settings/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto desc = tav::MakeOptionDescription();
    std::istringstream conf(std::string(reinterpret_cast<const char*>(data), size));
    const char* const argv[] = {"TAVDevice", nullptr};
    const tav::OptionLoad load = tav::LoadOptions(desc, 1, argv, &conf);
    if (!load.ok && load.error.empty()) std::abort();
    if (load.ok) {
        (void)tav::HasSwitch(load.vm, "help");
        tav::ApplySwitches(load.vm);
    }
    return 0;
}
