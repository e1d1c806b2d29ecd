#include "core/driver_plugins.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <iostream>
#include <vector>

#include "settings/settings.h"
#include "core/plugin_files.h"

namespace {

std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A plug-in is foreign code: whatever it throws stays inside the scan, so
// one bad library never stops the start-up.
void ReportPluginException(const std::string& name, const char* what) {
    std::fprintf(stderr, "Failed to initialize plugin \"%s\": %s\n", name.c_str(), what);
}

}  // namespace

DriverPlugins::DriverPlugins() = default;

DriverPlugins::~DriverPlugins() { ClearPlugins(); }

void DriverPlugins::LoadPlugins(const std::string& root) {
    std::vector<std::string> files;
    ListFiles(files, root + "/DIPlugins", "so", false);
    for (const auto& path : files) LoadPlugin(path, di_providers_);

    files.clear();
    ListFiles(files, root + "/AIPlugins", "so", false);
    for (const auto& path : files) LoadPlugin(path, ai_providers_);

    files.clear();
    ListFiles(files, root + "/SPPlugins", "so", false);
    for (const auto& path : files) LoadPlugin(path, sp_providers_);

    files.clear();
    ListFiles(files, root + "/SocketPlugins", "so", false);
    for (const auto& path : files) LoadPlugin(path, socket_providers_);
}

bool DriverPlugins::IsPluginLoaded(const std::string& path) const {
    return libraries_.count(PluginNameFromPath(path)) != 0;
}

template <class K>
bool DriverPlugins::LoadPlugin(const std::string& path, ProviderMap<K>& providers) {
    // The name is taken once and looked up as is: a dotted name such as
    // "a.b" must not be cut again, or a second "a.b.so" would replace, and
    // close, the library the first one's providers live in.
    const std::string name = PluginNameFromPath(path);
    if (libraries_.count(name) != 0) return false;
    if (log_driver) std::cout << "before load " << path << std::endl;

    std::unique_ptr<PluginLibrary> library = PluginLibrary::Load(ResolvePluginPath(path));
    if (!library) return false;
    if (log_driver) std::cout << "load 1 " << path << std::endl;

    void* entry = library->GetSymbol("get_providers");
    if (entry == nullptr) {
        if (log_driver) {
            std::fprintf(stderr,
                         "Failed to initialize plugin \"%s\": pluma_connect or connect function "
                         "not found\n",
                         name.c_str());
        }
        return false;  // `library` closes on the way out
    }
    if (log_driver) std::cout << "load 2 " << path << std::endl;
    libraries_[name] = std::move(library);

    std::vector<std::shared_ptr<Provider>> offered;
    try {
        offered = reinterpret_cast<GetProvidersFunction>(entry)();
    } catch (const std::exception& e) {
        ReportPluginException(name, e.what());
        return false;
    } catch (...) {
        ReportPluginException(name, "unknown exception");
        return false;
    }

    for (const auto& provider : offered) {
        if (!provider) continue;
        try {
            std::unique_ptr<TAVVDevice> probe(provider->Create());
            if (!probe) continue;
            // A provider of another kind is filed empty: device creation
            // from that key then yields no device.
            providers[LowerCase(probe->DeviceType())] = std::dynamic_pointer_cast<K>(provider);
        } catch (const std::exception& e) {
            ReportPluginException(name, e.what());
        } catch (...) {
            ReportPluginException(name, "unknown exception");
        }
    }
    if (log_driver) std::cout << "Driver " << name << " is loaded successfully" << std::endl;
    return true;
}

template bool DriverPlugins::LoadPlugin(const std::string&, ProviderMap<TAVDIDeviceProvider>&);
template bool DriverPlugins::LoadPlugin(const std::string&, ProviderMap<TAVAIDeviceProvider>&);
template bool DriverPlugins::LoadPlugin(const std::string&, ProviderMap<TAVSPDeviceProvider>&);
template bool DriverPlugins::LoadPlugin(const std::string&,
                                        ProviderMap<TAVSocketDeviceProvider>&);

bool DriverPlugins::UnloadPlugin(const std::string& path) {
    return libraries_.erase(PluginNameFromPath(path)) != 0;
}

void DriverPlugins::ClearPlugins() {
    di_providers_.clear();
    ai_providers_.clear();
    sp_providers_.clear();
    socket_providers_.clear();
    libraries_.clear();
}
