// One opened plug-in library. Destroying it closes the library, so every
// object whose code lives in it must be gone by then.
#pragma once

#include <memory>
#include <string>

class PluginLibrary {
public:
    // Opens `path` with immediate binding and local symbols. On failure
    // prints the reason on standard error and returns null.
    static std::unique_ptr<PluginLibrary> Load(const std::string& path);

    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // The address of `name`, or null (with a message on standard error).
    void* GetSymbol(const std::string& name) const;

private:
    explicit PluginLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};
