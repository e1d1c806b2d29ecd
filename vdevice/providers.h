// Providers: the device factories that plug-ins return from "get_providers".
//
// A provider belongs to one device kind by its class; the plug-in folder a
// library is found in decides which kind the daemon accepts from it.
// Create returns a new device that the caller owns (it may return null).
#pragma once

#include <memory>
#include <vector>

#include "vdevice/tav_ai_device.h"
#include "vdevice/tav_di_device.h"
#include "vdevice/tav_socket_device.h"
#include "vdevice/tav_sp_device.h"
#include "vdevice/tav_vdevice.h"

class Provider {
public:
    virtual ~Provider() = default;
    virtual TAVVDevice* Create() = 0;
};

class TAVDIDeviceProvider : public Provider {
public:
    TAVDIDevice* Create() override = 0;
};

class TAVAIDeviceProvider : public Provider {
public:
    TAVAIDevice* Create() override = 0;
};

class TAVSPDeviceProvider : public Provider {
public:
    TAVSPDevice* Create() override = 0;
};

class TAVSocketDeviceProvider : public Provider {
public:
    TAVSocketDevice* Create() override = 0;
};

// The entry point every plug-in exports with C linkage:
//   extern "C" std::vector<std::shared_ptr<Provider>> get_providers();
using GetProvidersFunction = std::vector<std::shared_ptr<Provider>> (*)();
