#include "session/UserUnit.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/Files.h"
#include "platform/UTF8.h"
#include "session/Command.h"
#include "session/KeyFileText.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;

// A unit file is a few hundred bytes; anything far larger is not ours and is not read.
constexpr std::uintmax_t largestUnit = 64 * 1024;

// The unit as the package installs it (resources/quillmeter.service.in), with `command` in
// place of the installed command.
std::string unitText(const std::string& command) {
    return "# Quillmeter for a box without a desktop session, as a systemd user service:\n"
           "#   systemctl --user enable --now quillmeter\n"
           "#   loginctl enable-linger \"$USER\"    # to run without anyone logged in\n"
           "[Unit]\n"
           "Description=Quillmeter, signed counts of the tokens AI coding agents use\n"
           "Documentation=man:quillmeter(1)\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=\"" +
           command +
           "\" --headless\n"
           "# SIGTERM is the program's orderly quit: it stops its watchdog and gives both agents "
           "their\n"
           "# own configuration back. After a crash they get it back before the restart.\n"
           "KillSignal=SIGTERM\n"
           "TimeoutStopSec=30\n"
           "ExecStopPost=\"" +
           command +
           "\" --restore-agents\n"
           "Restart=on-failure\n"
           "RestartSec=10\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

// The same path, or two paths of one file (a link such as <prefix>/bin/quillmeter).
bool sameFile(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

UserUnit::UserUnit(fs::path configHome, fs::path executable, Runner run)
    : config_(std::move(configHome)), executable_(std::move(executable)), run_(std::move(run)) {
    if (!run_) {
        // systemctl --user finds the user's units through XDG_CONFIG_HOME: the same folder.
        run_ = [config =
                    "XDG_CONFIG_HOME=" + config_.string()](const std::vector<std::string>& argv) {
            return Command::run(argv, {config}, timeout);
        };
    }
}

fs::path UserUnit::link() const {
    return config_ / "systemd/user/default.target.wants" / name;
}

fs::path UserUnit::installed() const {
    // <prefix>/lib/quillmeter/bin/quillmeter -> <prefix>/lib/systemd/user/quillmeter.service
    return executable_.parent_path().parent_path().parent_path() / "systemd/user" / name;
}

fs::path UserUnit::own() const {
    return config_ / "systemd/user" / name;
}

fs::path UserUnit::unit() const {
    std::error_code ec;
    return fs::is_regular_file(installed(), ec) ? installed() : own();
}

std::optional<std::string> UserUnit::text(const fs::path& executable) {
    const std::string path = executable.string();
    if (!UTF8::valid(path)) return std::nullopt;
    std::string quoted;
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        // Backslash escapes and quotes are systemd's command-line syntax; % starts a
        // specifier and $ a variable, each written twice to stand for itself.
        if (c == '\\' || c == '"') quoted += '\\';
        if (c == '%' || c == '$') quoted += c;
        quoted += c;
    }
    return unitText(quoted);
}

std::optional<fs::path> UserUnit::executableOf(std::string_view unit) {
    std::optional<std::string> exec;
    bool inService = false;
    while (!unit.empty()) {
        std::size_t end = unit.find('\n');
        std::string line = trimKeyFileText(unit.substr(0, end));
        unit = end == std::string_view::npos ? std::string_view() : unit.substr(end + 1);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            inService = line == "[Service]";
            continue;
        }
        if (inService && line.starts_with("ExecStart=")) exec = trimKeyFileText(line.substr(10));
    }
    if (!exec) return std::nullopt;
    std::string_view s = *exec;
    // Prefixes that change how the command runs, not which program it is.
    while (!s.empty() && std::string_view("@-:+!").find(s[0]) != std::string_view::npos) {
        s.remove_prefix(1);
    }
    std::string program;
    if (!s.empty() && s[0] == '"') {
        std::size_t i = 1;
        for (;; ++i) {
            if (i >= s.size()) return std::nullopt;  // unterminated
            char c = s[i];
            if (c == '"') break;
            if (c == '\\') {
                if (++i == s.size()) return std::nullopt;
                c = s[i];
            } else if ((c == '%' || c == '$') && i + 1 < s.size() && s[i + 1] == c) {
                ++i;
            }
            program += c;
        }
    } else {
        program = std::string(s.substr(0, s.find_first_of(" \t")));
    }
    if (program.empty() || program[0] != '/') return std::nullopt;
    return fs::path(program);
}

bool UserUnit::runsThisBundle(const fs::path& unitFile) const {
    std::error_code ec;
    const auto size = fs::file_size(unitFile, ec);
    if (ec || size > largestUnit) return false;
    const auto text = Files::read(unitFile);
    if (!text) return false;
    const auto program = executableOf(*text);
    // The installed unit runs <prefix>/bin/quillmeter, a link to the bundle's executable.
    return program && sameFile(*program, executable_);
}

bool UserUnit::enabled() const {
    std::error_code ec;
    if (!fs::is_symlink(link(), ec)) return false;
    return runsThisBundle(link());
}

Result<void> UserUnit::enable() {
    const fs::path file = unit();
    if (file == own()) {
        const auto content = text(executable_);
        if (!content) return fail(executable_.string() + ": not a path a unit file can hold");
        if (auto made = Files::createDirectories(own().parent_path(), 0755); !made) return made;
        if (auto written = Files::replace(own(), *content, 0644); !written) return written;
    }
    const auto status = run_({"systemctl", "--user", "enable", file.string()});
    if (!status) {
        // No systemctl: make the link it would make, for a systemd that comes later.
        if (auto made = Files::createDirectories(link().parent_path(), 0755); !made) return made;
        std::error_code ec;
        fs::remove(link(), ec);
        fs::create_symlink(file, link(), ec);
        if (ec) return fail(link().string() + ": " + ec.message());
        return {};
    }
    if (*status != 0) {
        return fail("systemctl --user enable " + std::string(name) + " failed (exit status " +
                    std::to_string(*status) + ")");
    }
    return {};
}

Result<void> UserUnit::disable() {
    const auto status = run_({"systemctl", "--user", "disable", std::string(name)});
    std::error_code ec;
    if (!status || !fs::is_symlink(link(), ec)) {
        // Without systemctl, or where it left the link (a unit it no longer finds): the link
        // is what enables the unit, and it goes.
        if (::unlink(link().c_str()) != 0 && errno != ENOENT) {
            return fail(link().string() + ": " + std::strerror(errno));
        }
        return {};
    }
    if (*status != 0) {
        return fail("systemctl --user disable " + std::string(name) + " failed (exit status " +
                    std::to_string(*status) + ")");
    }
    return {};
}

}  // namespace quillmeter
