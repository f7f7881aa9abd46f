#pragma once

#include <filesystem>
#include <functional>

namespace quillmeter {

// Where Quillmeter keeps its files, from the XDG variables and HOME. Components take the
// directories they need as arguments, so tests point them at a temporary HOME.
struct Directories {
    std::filesystem::path home;       // the user's home: the agents' files live below it
    std::filesystem::path data;       // $XDG_DATA_HOME/Quillmeter: ledger, summary, histories
    std::filesystem::path keyStore;   // $XDG_DATA_HOME/quillmeter-keys: private keys, 0700
    std::filesystem::path config;     // $XDG_CONFIG_HOME/quillmeter: defaults.json
    std::filesystem::path autostart;  // $XDG_CONFIG_HOME/autostart
    std::filesystem::path runtime;    // $XDG_RUNTIME_DIR, or a per-user directory under /tmp

    using Getenv = std::function<const char*(const char*)>;

    // Relative XDG values are ignored, as the XDG base directory rules say.
    static Directories fromEnvironment(const Getenv& getenv);
    static Directories fromEnvironment();

    // All directories below one home, as an unset environment would give them.
    static Directories underHome(const std::filesystem::path& home);
};

}  // namespace quillmeter
