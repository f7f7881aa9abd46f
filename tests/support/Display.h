#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/Process.h"

namespace quillmeter::test {

// A private X display for tests of the desktop program: an Xvfb server with a window
// manager (jwm, which draws title bars as the window's hints ask), and on request a tray
// (trayer, an XEmbed system tray at the top right). The test drives it as a user would, with
// xdotool, reads the clipboard with xclip, and photographs it with xwd, saving PNG files
// through netpbm.
class Display {
  public:
    // What is missing to run one, or empty.
    static std::string problem();
    // Where tests save their pictures: tests/screenshots in the build tree.
    static std::filesystem::path screenshotFolder();

    // Starts the server and the window manager; `name()` is empty when it could not.
    explicit Display(std::filesystem::path dir);
    ~Display();

    const std::string& name() const { return name_; }

    // A tray along the top edge, its panel the given colour ("#e8e8e8"), until `stopTray`.
    bool startTray(const std::string& colour);
    void stopTray();

    struct Window {
        std::string id;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool popup = false;  // placed by the program itself, as menus are, not by the manager
        int centreX() const { return x + width / 2; }
        int centreY() const { return y + height / 2; }
    };
    // The visible windows whose title is exactly `title`, with their places on the screen.
    std::vector<Window> visible(const std::string& title) const;
    // The tray's panel, and the program's icon shown in it.
    std::optional<Window> trayPanel() const;
    std::optional<Window> trayIcon() const;
    // The program's top-level window (not its icon, nor a menu).
    std::optional<Window> window() const;
    // The open popup menu, if one shows.
    std::optional<Window> menu() const;

    // The text on the clipboard, if any.
    std::optional<std::string> clipboard() const;

    void click(int x, int y, int button) const;
    // Presses the keys one after another, as a person types.
    void keys(const std::vector<std::string>& names) const;

    // Saves the screen, or just `region` of it, as a PNG file.
    bool screenshot(const std::filesystem::path& png,
                    const std::optional<Window>& region = std::nullopt) const;

  private:
    // Runs an X client on this display; its standard output, or none when it failed.
    std::optional<std::string> client(std::vector<std::string> argv) const;
    std::optional<Window> geometry(const std::string& id) const;
    // The program's first visible window that is not its tray icon: a menu or not.
    std::optional<Window> outsideTheTray(bool popup) const;

    std::filesystem::path dir_;
    std::string name_;
    // Holds the display number against other tests for as long as this display lives.
    int numberLock_ = -1;
    Process server_;
    Process manager_;
    Process tray_;
};

}  // namespace quillmeter::test
