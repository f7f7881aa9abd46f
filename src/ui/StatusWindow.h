#pragma once

#include <QScrollArea>
#include <QWidget>
#include <string>

#include "app/AppState.h"
#include "ui/TrayMenu.h"

namespace quillmeter {

// Quillmeter's only window: whether it runs and where to find it, with the menu's controls
// for a desktop whose tray has no room for the icon; or, when a requirement is unmet, why it
// cannot run. Made once and reused: closing only hides it, and never quits the program.
class StatusWindow {
  public:
    explicit StatusWindow(TrayMenu::Act act);

    // Rebuilds the content for the current state.
    void render(const AppState& state);
    // Shows the window (created hidden) and brings it to the front.
    void show();

    QWidget& widget() { return window_; }

    // The texts of the running view for `ready`: headline and body.
    static std::pair<std::string, std::string> runningTexts(bool ready);
    // The explanation of an unmet requirement: title, body and note (empty for none).
    struct Explanation {
        std::string title;
        std::string body;
        std::string note;
    };
    static Explanation explanation(const Requirement& requirement);

  private:
    void showRunning(const AppState& state);
    void showCantRun(const Requirement& requirement);
    void replaceContent(QWidget* content);
    // Sizes the window to its content, at most as high as the screen has room for.
    void fitToScreen();

    TrayMenu::Act act_;
    QWidget window_;
    QScrollArea* scroll_ = nullptr;  // owned by window_; holds the content
};

}  // namespace quillmeter
