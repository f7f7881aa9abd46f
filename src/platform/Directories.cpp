#include "platform/Directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quillmeter {
namespace {

std::filesystem::path absoluteVar(const Directories::Getenv& getenv, const char* name) {
    const char* v = getenv(name);
    if (v == nullptr || v[0] != '/') return {};
    return std::filesystem::path(v);
}

std::filesystem::path homeFrom(const Directories::Getenv& getenv) {
    if (auto home = absoluteVar(getenv, "HOME"); !home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/";
}

}  // namespace

Directories Directories::fromEnvironment(const Getenv& getenv) {
    Directories d;
    d.home = homeFrom(getenv);
    std::filesystem::path dataHome = absoluteVar(getenv, "XDG_DATA_HOME");
    if (dataHome.empty()) dataHome = d.home / ".local" / "share";
    std::filesystem::path configHome = absoluteVar(getenv, "XDG_CONFIG_HOME");
    if (configHome.empty()) configHome = d.home / ".config";
    d.data = dataHome / "Quillmeter";
    d.keyStore = dataHome / "quillmeter-keys";
    d.config = configHome / "quillmeter";
    d.autostart = configHome / "autostart";
    d.runtime = absoluteVar(getenv, "XDG_RUNTIME_DIR");
    if (d.runtime.empty()) d.runtime = "/tmp/quillmeter-" + std::to_string(getuid());
    return d;
}

Directories Directories::fromEnvironment() {
    return fromEnvironment([](const char* name) { return std::getenv(name); });
}

Directories Directories::underHome(const std::filesystem::path& home) {
    return fromEnvironment([&](const char* name) -> const char* {
        return std::string_view(name) == "HOME" ? home.c_str() : nullptr;
    });
}

}  // namespace quillmeter
