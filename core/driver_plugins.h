// The device plug-ins of the driver manager: the open libraries and the
// providers they offer, filed per device kind under the lower-case device
// type of a probe device.
//
// DriverManager holds one of these (a member) and runs the scan as the
// first step of its offline start. The maps are written only by the scan,
// on one thread, and only read afterwards, so they carry no lock.
//
// Lifetime: devices made by the providers must be released before this
// object goes; its destructor then releases the providers and only then
// closes the libraries, since the code of both lives in them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/plugin_library.h"
#include "vdevice/providers.h"

class DriverPlugins {
public:
    template <class K>
    using ProviderMap = std::map<std::string, std::shared_ptr<K>>;

    DriverPlugins();
    ~DriverPlugins();
    DriverPlugins(const DriverPlugins&) = delete;
    DriverPlugins& operator=(const DriverPlugins&) = delete;

    // Scans "<root>/DIPlugins", "<root>/AIPlugins", "<root>/SPPlugins" and
    // "<root>/SocketPlugins", in this order, and loads every "so" file
    // directly in them into the provider map of the folder's kind. A failure
    // skips one file and never stops the scan. The daemon passes ".".
    void LoadPlugins(const std::string& root = ".");

    // Whether a library with the plug-in name of `path` is open.
    bool IsPluginLoaded(const std::string& path) const;
    // Opens the plug-in at `path` unless its name is already loaded, files
    // it, and files each of its providers in `providers` (an empty pointer
    // when the provider is not of kind K). True when the library was opened
    // and its providers filed.
    template <class K>
    bool LoadPlugin(const std::string& path, ProviderMap<K>& providers);
    // Closes the library of that plug-in name (true), or false when it is
    // not loaded. The providers and devices it made must be gone already.
    bool UnloadPlugin(const std::string& path);
    // Releases every provider, then closes every library.
    void ClearPlugins();

    const std::map<std::string, std::unique_ptr<PluginLibrary>>& Libraries() const {
        return libraries_;
    }
    const ProviderMap<TAVDIDeviceProvider>& DiProviders() const { return di_providers_; }
    const ProviderMap<TAVAIDeviceProvider>& AiProviders() const { return ai_providers_; }
    const ProviderMap<TAVSPDeviceProvider>& SpProviders() const { return sp_providers_; }
    const ProviderMap<TAVSocketDeviceProvider>& SocketProviders() const {
        return socket_providers_;
    }

    // Files a provider that no library brought (a built-in device kind, or
    // a test's), replacing one of that key.
    void FileProvider(const std::string& key, std::shared_ptr<TAVDIDeviceProvider> p) { di_providers_[key] = std::move(p); }
    void FileProvider(const std::string& key, std::shared_ptr<TAVAIDeviceProvider> p) { ai_providers_[key] = std::move(p); }
    void FileProvider(const std::string& key, std::shared_ptr<TAVSPDeviceProvider> p) { sp_providers_[key] = std::move(p); }
    void FileProvider(const std::string& key, std::shared_ptr<TAVSocketDeviceProvider> p) {
        socket_providers_[key] = std::move(p);
    }

private:
    // Declared before the provider maps, so that even without ClearPlugins
    // the providers are destroyed before their libraries are closed.
    std::map<std::string, std::unique_ptr<PluginLibrary>> libraries_;
    ProviderMap<TAVDIDeviceProvider> di_providers_;
    ProviderMap<TAVAIDeviceProvider> ai_providers_;
    ProviderMap<TAVSPDeviceProvider> sp_providers_;
    ProviderMap<TAVSocketDeviceProvider> socket_providers_;
};
