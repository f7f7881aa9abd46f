#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"
#include "session/UserUnit.h"

namespace quillmeter {

// Opening the program at login. In a desktop session, an XDG autostart entry: the desktop
// file <autostart dir>/quillmeter.desktop that the session starts when the user logs in;
// registered means the file is there, runs this bundle's executable and is not hidden. On a
// box without a desktop session nothing reads autostart entries, so there it is the systemd
// user unit (UserUnit), enabled for the user's default target.
// Calls touch the file system (and run systemctl for the unit); no state is kept, so any
// thread may use it.
class LoginItem {
  public:
    enum class Kind { autostartEntry, userUnit };

    static constexpr std::string_view percentFailure =
        "can't open at login from a folder whose path holds %: move quillmeter to a folder "
        "without % in its name";

    // The kind for the session the program runs in: an autostart entry where a desktop
    // session is there (Desktop::present), the user unit otherwise.
    static Kind here();

    // `autostartDir` is Directories::autostart, whose parent is the user's configuration
    // folder ($XDG_CONFIG_HOME) where the unit's link goes; `executable` the absolute path of
    // the bundle's bin/quillmeter; `run` runs systemctl for the unit (none: really).
    LoginItem(std::filesystem::path autostartDir, std::filesystem::path executable,
              Kind kind = here(), UserUnit::Runner run = {});

    Kind kind() const { return kind_; }

    // Writes the entry atomically (creating the directory), or enables the unit. Fails for an
    // executable path that is not UTF-8 text, which a desktop file cannot hold; with
    // `percentFailure` for an autostart entry whose path holds a % (desktop launchers refuse
    // such a program even when it is written %% as the format asks); or with why the unit
    // could not be enabled.
    Result<void> enable();
    // Removes the entry, or disables the unit; one that is not there is success.
    Result<void> disable();
    // The autostart file exists, its Exec runs this executable, and it is neither Hidden=true
    // nor X-GNOME-Autostart-enabled=false; or the unit is enabled and runs this executable.
    bool enabled() const;

    std::filesystem::path file() const { return dir_ / "quillmeter.desktop"; }

    // The entry's text: [Desktop Entry] with Type=Application, Name=Quillmeter, a Comment,
    // Exec running `executable` (quoted as below), Terminal=false and
    // X-GNOME-Autostart-enabled=true. Pure.
    //
    // The Exec value is quoted as freedesktop.org desktop files require of the Exec key: the
    // path in double quotes with a backslash before ", `, $ and \; a literal % written %%; then the
    // general escaping of string values (\\ for a backslash, \n, \t, \r for control
    // characters), so a backslash in the path is four in the file.
    static std::string entry(const std::filesystem::path& executable);

    // The program an Exec value runs (its first argument, quoted or not, unescaped as above),
    // or none if the value is malformed: an unterminated quote, an unknown escape inside
    // quotes, an unescaped ` or $ in quotes, a reserved character outside them, or a field
    // code other than %% in the program. Pure.
    static std::optional<std::filesystem::path> executableOf(std::string_view exec);

  private:
    std::filesystem::path dir_;
    std::filesystem::path executable_;
    Kind kind_;
    UserUnit unit_;
};

}  // namespace quillmeter
