#include "app/DesktopModule.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "platform/Bundle.h"
#include "session/Desktop.h"

namespace quillmeter {

std::filesystem::path DesktopModule::file(const std::filesystem::path& bundle) {
    return bundle / "lib" / "quillmeter-desktop.so";
}

std::unique_ptr<Shell> DesktopModule::make(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) return nullptr;
    }
    if (!Desktop::present()) return nullptr;
    const std::filesystem::path path = file(Bundle::current().root());
    // Loaded for the rest of the process: the shell's code runs until the program exits.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "quillmeter: no desktop shell (%s); running on the terminal\n",
                     ::dlerror());
        return nullptr;
    }
    using Entry = Shell* (*)(int, char**);
    auto make = reinterpret_cast<Entry>(::dlsym(module, entry));
    if (make == nullptr) {
        std::fprintf(stderr, "quillmeter: no desktop shell (%s); running on the terminal\n",
                     ::dlerror());
        return nullptr;
    }
    return std::unique_ptr<Shell>(make(argc, argv));
}

}  // namespace quillmeter
