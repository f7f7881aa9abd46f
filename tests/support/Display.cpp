#include "support/Display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "support/Program.h"

namespace quillmeter::test {
namespace {

// The tools, found where Debian installs them.
std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

bool contains(const Display::Window& outer, const Display::Window& inner) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// The quoting of a path for the shell pipeline that converts a screenshot.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// A display number no other test holds and no X server uses, with the lock that holds it (a
// descriptor to keep open), or -1. Xvfb's own lock file cannot keep tests apart: each test runs
// in a PID namespace of its own, where another test's server, or the user's own, looks like a
// process that is gone, so its lock would be taken over. An flock on a file in the shared /tmp
// holds across namespaces, and numbers whose lock file or socket exist are left alone.
std::pair<int, int> freeDisplayNumber() {
    for (int number = 90; number < 1000; ++number) {
        const std::string n = std::to_string(number);
        const std::string held = "/tmp/quillmeter-test-display-" + n;
        const int fd = ::open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (::access(("/tmp/.X" + n + "-lock").c_str(), F_OK) == 0 ||
            ::access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) == 0) {
            ::close(fd);
            continue;
        }
        return {number, fd};
    }
    return {-1, -1};
}

}  // namespace

std::string Display::problem() {
    for (const char* name : {"Xvfb", "jwm", "trayer", "xdotool", "xclip", "xwininfo", "xwd",
                             "xwdtopnm", "pnmcut", "pnmtopng"}) {
        if (tool(name).empty()) return std::string(name) + " is not installed";
    }
    return {};
}

std::filesystem::path Display::screenshotFolder() {
    auto dir = std::filesystem::path(QUILLMETER_TEST_BUNDLE) / "tests" / "screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

Display::Display(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const auto [number, lock] = freeDisplayNumber();
    if (number < 0) return;
    numberLock_ = lock;
    // Xvfb writes the number to the descriptor given once it accepts clients.
    const auto written = dir_ / "display-number";
    if (!server_.start({"/bin/sh", "-c",
                        "exec \"$0\" \"$1\" -displayfd 3 -screen 0 1024x640x24 -nolisten tcp "
                        "3>\"$2\"",
                        tool("Xvfb"), ":" + std::to_string(number), written.string()},
                       {{"PATH", "/usr/bin:/bin"}}, "/dev/null", dir_ / "xvfb.log")) {
        return;
    }
    const bool ready = eventually(
        [&] {
            std::ifstream in(written);
            std::string line;
            std::getline(in, line, '\n');
            return in.good() && !line.empty();
        },
        std::chrono::seconds(10));
    if (!ready) {
        (void)server_.stop(SIGKILL);
        return;
    }
    name_ = ":" + std::to_string(number);
    // A desktop background, and no panel of the manager's own: the tray is trayer's.
    std::ofstream(dir_ / "jwmrc") << "<?xml version=\"1.0\"?>\n<JWM>\n"
                                     "  <Desktops width=\"1\" height=\"1\">"
                                     "<Background type=\"solid\">#3b6e8f</Background></Desktops>\n"
                                     "</JWM>\n";
    manager_.start({tool("jwm"), "-f", (dir_ / "jwmrc").string()},
                   {{"DISPLAY", name_}, {"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"}},
                   "/dev/null", dir_ / "jwm.log");
    eventually([&] {
        const auto tree = client({"xwininfo", "-root", "-tree"});
        return tree && tree->find("\"JWM\"") != std::string::npos;
    });
}

Display::~Display() {
    stopTray();
    (void)manager_.stop(SIGTERM, std::chrono::seconds(5));
    (void)server_.stop(SIGTERM, std::chrono::seconds(5));
    if (numberLock_ >= 0) ::close(numberLock_);
}

bool Display::startTray(const std::string& colour) {
    std::string tint = "0x" + colour.substr(colour.front() == '#' ? 1 : 0);
    if (!tray_.start({tool("trayer"),
                      "--edge",
                      "top",
                      "--align",
                      "right",
                      "--widthtype",
                      "pixel",
                      "--width",
                      "120",
                      "--heighttype",
                      "pixel",
                      "--height",
                      "28",
                      "--SetDockType",
                      "true",
                      "--transparent",
                      "true",
                      "--alpha",
                      "0",
                      "--tint",
                      tint},
                     {{"DISPLAY", name_}, {"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"}},
                     "/dev/null", dir_ / "trayer.log")) {
        return false;
    }
    return eventually([&] { return trayPanel().has_value(); }, std::chrono::seconds(10));
}

void Display::stopTray() {
    (void)tray_.stop(SIGTERM, std::chrono::seconds(5));
}

std::optional<std::string> Display::client(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/env", "DISPLAY=" + name_});
    std::string output;
    const auto status = run(argv, output);
    if (!status || *status != 0) return std::nullopt;
    return output;
}

std::optional<Display::Window> Display::geometry(const std::string& id) const {
    const auto info = client({"xwininfo", "-id", id});
    if (!info || info->find("Map State: IsViewable") == std::string::npos) return std::nullopt;
    auto number = [&](const std::string& label) {
        const auto at = info->find(label);
        return at == std::string::npos ? 0 : std::atoi(info->c_str() + at + label.size());
    };
    Window window{id,
                  number("Absolute upper-left X:"),
                  number("Absolute upper-left Y:"),
                  number("Width:"),
                  number("Height:"),
                  info->find("Override Redirect State: yes") != std::string::npos};
    return window;
}

std::vector<Display::Window> Display::visible(const std::string& title) const {
    std::vector<Window> out;
    const auto tree = client({"xwininfo", "-root", "-tree"});
    if (!tree) return out;
    std::istringstream lines(*tree);
    std::string line;
    const std::regex entry(R"re(^\s*(0x[0-9a-f]+) "(.*)": )re");
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, entry) || match[2] != title) continue;
        if (auto window = geometry(match[1])) out.push_back(*window);
    }
    return out;
}

std::optional<Display::Window> Display::trayPanel() const {
    for (const auto& panel : visible("panel")) return panel;
    return std::nullopt;
}

std::optional<Display::Window> Display::trayIcon() const {
    const auto panel = trayPanel();
    if (!panel) return std::nullopt;
    for (const auto& window : visible("quillmeter")) {
        if (contains(*panel, window)) return window;
    }
    return std::nullopt;
}

std::optional<Display::Window> Display::outsideTheTray(bool popup) const {
    const auto panel = trayPanel();
    for (const auto& window : visible("quillmeter")) {
        if (panel && contains(*panel, window)) continue;
        if (window.popup == popup && window.width > 1) return window;
    }
    return std::nullopt;
}

std::optional<Display::Window> Display::window() const {
    return outsideTheTray(false);
}

std::optional<Display::Window> Display::menu() const {
    return outsideTheTray(true);
}

std::optional<std::string> Display::clipboard() const {
    return client({"xclip", "-o", "-selection", "clipboard"});
}

void Display::click(int x, int y, int button) const {
    (void)client({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
                  std::to_string(button)});
}

void Display::keys(const std::vector<std::string>& names) const {
    std::vector<std::string> argv{"xdotool", "key", "--delay", "150"};
    argv.insert(argv.end(), names.begin(), names.end());
    (void)client(argv);
}

bool Display::screenshot(const std::filesystem::path& png,
                         const std::optional<Window>& region) const {
    std::string cut;
    if (region) {
        cut = " | pnmcut -left " + std::to_string(region->x) + " -top " +
              std::to_string(region->y) + " -width " + std::to_string(region->width) + " -height " +
              std::to_string(region->height);
    }
    const std::string pipeline =
        "xwd -root -silent | xwdtopnm 2>/dev/null" + cut + " | pnmtopng > " + quoted(png.string());
    return client({"bash", "-c", "set -o pipefail; " + pipeline}).has_value();
}

}  // namespace quillmeter::test
