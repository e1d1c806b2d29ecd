// The "doorxjl" serial-device plug-in: it offers the daemon's own DoorXJL.
//
// DoorXJL and its provider live in the daemon; this library only hands the
// provider over, and resolves both from the executable that loads it, so
// that the devices it makes are the daemon's own class (the driver manager
// files them among its door controllers).
#include <memory>
#include <vector>

#include "devices/DoorXJL.h"

extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<DoorXJLProvider>()};
}
