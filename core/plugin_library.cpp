/*
 * Opens a shared library and looks up symbols in it. The constructor is private and only Load
 * calls it, always with a non-null handle, which the destructor closes.
 */
#include "core/plugin_library.h"

#include <cstdio>

#include <dlfcn.h>

std::unique_ptr<PluginLibrary> PluginLibrary::Load(const std::string& path) {
    if (path.empty()) {
        std::fprintf(stderr, "Failed to load library: Empty path\n");
        return nullptr;
    }
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency makes Load fail here.
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        std::string message = "Failed to load library \"" + path + "\".";
        // dlerror may return null, so its text is appended only when present.
        if (const char* error = dlerror()) message += std::string(" OS returned error: \"") + error + "\".";
        std::fprintf(stderr, "%s\n", message.c_str());
        return nullptr;
    }
    return std::unique_ptr<PluginLibrary>(new PluginLibrary(handle));
}

PluginLibrary::~PluginLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

void* PluginLibrary::GetSymbol(const std::string& name) const {
    if (handle_ == nullptr) {
        std::fprintf(stderr, "Cannot inspect library symbols, library isn't loaded.\n");
        return nullptr;
    }
    void* symbol = dlsym(handle_, name.c_str());
    if (symbol == nullptr) std::fprintf(stderr, "Library symbol \"%s\" not found.\n", name.c_str());
    return symbol;
}
