#pragma once

#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>

#include "app/AppState.h"
#include "app/Controls.h"

namespace quillmeter {

// The tray icon and its menu, rebuilt from the entries of `Controls` on every change of the
// model: texts as inactive items, toggles as checkable items, buttons as items, separators.
// Choosing an entry reports its action with the state the user asked for (the opposite of
// the shown one for a toggle); the check mark then follows the model.
class TrayMenu {
  public:
    using Act = std::function<void(Controls::Action action, bool on)>;

    explicit TrayMenu(Act act);

    void render(const AppState& state);
    // Shows the icon when the desktop has a tray; false when it has none.
    bool show();

    QMenu& menu() { return menu_; }
    QSystemTrayIcon& icon() { return icon_; }

    // Fills `menu` with the entries. Pure but for the menu itself.
    static void fill(QMenu& menu, const std::vector<Controls::Entry>& entries, const Act& act);

  private:
    Act act_;
    QMenu menu_;
    QSystemTrayIcon icon_;
    // Drawn once; the icon changes only when whether Quillmeter runs does.
    QIcon running_;
    QIcon warning_;
    bool shownReady_ = false;
};

}  // namespace quillmeter
