#pragma once

#include <QApplication>
#include <memory>

#include "app/Presenter.h"
#include "app/Shell.h"
#include "setup/ConsentPrompt.h"
#include "ui/StatusWindow.h"
#include "ui/TrayMenu.h"

class QTimer;

namespace quillmeter {

// The application on a desktop: the tray icon with its menu, the status window, and the
// dialogs, in Qt. Qt's event loop keeps the main thread; the model runs on its own executor
// and never touches Qt. After each change of the model, a copy of what the views show is
// handed to the interface's thread; the user's actions are carried to the model's executor.
// Questions the model asks (consent, connecting GitHub) are dialogs that report their answer
// when closed: neither the model's executor nor the interface's thread waits for them.
class DesktopShell : public Shell {
  public:
    // The desktop shell when a display is there (DISPLAY or WAYLAND_DISPLAY) and "--headless"
    // was not asked for; none otherwise.
    static std::unique_ptr<Shell> make(int argc, char** argv);

    DesktopShell(int argc, char** argv);
    ~DesktopShell() override;

    bool ownsMainThread() const override { return true; }
    Presenter& presenter() override { return *presenter_; }
    ConsentPrompt& consent() override { return *consent_; }
    void attach(AppModel& model, SerialQueue& main) override;
    int run() override;
    void quit() override;
    void cancelQuestions() override;

    // For tests of the views.
    StatusWindow& window() { return window_; }
    TrayMenu& tray() { return tray_; }

  private:
    class Dialogs;
    void act(Controls::Action action, bool on);
    void render(const AppState& state);
    // Runs `work` on the interface's thread and returns at once.
    void onInterface(std::function<void()> work);

    int argc_;
    QApplication app_;
    AppModel* model_ = nullptr;
    SerialQueue* main_ = nullptr;
    // What the views show now; the interface's thread only.
    AppState state_;
    std::string ledgerFolder_;
    std::string changelog_;
    TrayMenu tray_;
    StatusWindow window_;
    std::unique_ptr<Dialogs> dialogs_;
    Presenter* presenter_ = nullptr;
    ConsentPrompt* consent_ = nullptr;
    QTimer* trayRetry_ = nullptr;
};

}  // namespace quillmeter
