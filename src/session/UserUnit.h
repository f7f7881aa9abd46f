#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace quillmeter {

// Opening the program at login on a box without a desktop session: the systemd user unit
// "quillmeter.service", which runs the program with --headless, enabled for the user's
// default target. Enabled means what `systemctl --user enable` leaves behind: the link
// <config>/systemd/user/default.target.wants/quillmeter.service, leading to a unit whose
// ExecStart runs this bundle's executable.
//
// The unit is the one installed beside the bundle (<prefix>/lib/systemd/user/, next to
// <prefix>/lib/quillmeter/) when a package or `cmake --install` put one there; a bundle
// without one (unpacked in the user's home) gets the user's own unit,
// <config>/systemd/user/quillmeter.service, written for its executable.
//
// Enabling asks systemctl, which also tells a running user manager; only where systemctl is
// absent is the link written directly. Calls touch the file system and run systemctl and wait
// for it (Command, bounded by `timeout`); no state is kept.
class UserUnit {
  public:
    static constexpr std::string_view name = "quillmeter.service";

    // Runs a command (argv[0] looked up on PATH) and waits for it: its exit status (128 plus
    // the signal when killed), or none when the program is not there or could not start.
    using Runner = std::function<std::optional<int>(const std::vector<std::string>& argv)>;

    // `configHome` is $XDG_CONFIG_HOME (~/.config); `executable` the absolute path of the
    // bundle's bin/quillmeter. `run` none: real processes, with XDG_CONFIG_HOME set to
    // `configHome` so that systemctl works on the same folder.
    UserUnit(std::filesystem::path configHome, std::filesystem::path executable, Runner run = {});

    // Enables the unit for the next login, writing the user's own unit first when the bundle
    // has none installed. Fails with what went wrong (systemctl's exit status).
    Result<void> enable();
    // Disables it; a unit that is not enabled is success.
    Result<void> disable();
    bool enabled() const;

    // <config>/systemd/user/default.target.wants/quillmeter.service.
    std::filesystem::path link() const;
    // The unit installed beside the bundle, whether or not it exists.
    std::filesystem::path installed() const;
    // <config>/systemd/user/quillmeter.service.
    std::filesystem::path own() const;

    // The user's own unit for `executable`, as the installed one reads with its ExecStart
    // running `executable` (quoted for systemd: in double quotes with \ and " escaped, and
    // % and $ doubled). None for a path a unit file cannot hold (not UTF-8, a control
    // character). Pure.
    static std::optional<std::string> text(const std::filesystem::path& executable);
    // The program the ExecStart= line of a unit runs (its first word, unquoted), or none.
    // Pure.
    static std::optional<std::filesystem::path> executableOf(std::string_view unit);

    // How long systemctl may take.
    static constexpr std::chrono::seconds timeout{20};

  private:
    // The unit that enable() would enable: installed() when it exists, else own().
    std::filesystem::path unit() const;
    bool runsThisBundle(const std::filesystem::path& unitFile) const;

    std::filesystem::path config_;
    std::filesystem::path executable_;
    Runner run_;
};

}  // namespace quillmeter
