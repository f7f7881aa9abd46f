#include "ui/TrayMenu.h"

#include "ui/Icons.h"

namespace quillmeter {

TrayMenu::TrayMenu(Act act)
    : act_(std::move(act)), running_(Icons::running()), warning_(Icons::warning()) {
    icon_.setToolTip("quillmeter");
    icon_.setContextMenu(&menu_);
    icon_.setIcon(warning_);
    // A plain click opens the status window, as the menu's own entry would.
    QObject::connect(&icon_, &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) {
                             act_(Controls::Action::showStatus, false);
                         }
                     });
}

void TrayMenu::fill(QMenu& menu, const std::vector<Controls::Entry>& entries, const Act& act) {
    menu.clear();
    for (const auto& entry : entries) {
        if (entry.kind == Controls::Kind::separator) {
            menu.addSeparator();
            continue;
        }
        QAction* item = menu.addAction(QString::fromStdString(entry.label));
        switch (entry.kind) {
            case Controls::Kind::text:
                item->setEnabled(false);
                break;
            case Controls::Kind::toggle: {
                item->setCheckable(true);
                item->setChecked(entry.checked);
                item->setEnabled(entry.enabled);
                const bool wanted = !entry.checked;
                const auto action = entry.action;
                QObject::connect(item, &QAction::triggered,
                                 [act, action, wanted] { act(action, wanted); });
                break;
            }
            case Controls::Kind::button: {
                item->setEnabled(entry.enabled);
                const auto action = entry.action;
                QObject::connect(item, &QAction::triggered, [act, action] { act(action, false); });
                break;
            }
            case Controls::Kind::separator:
                break;
        }
    }
}

void TrayMenu::render(const AppState& state) {
    fill(menu_, Controls::entries(state), act_);
    if (state.ready != shownReady_) {
        shownReady_ = state.ready;
        icon_.setIcon(shownReady_ ? running_ : warning_);
    }
}

bool TrayMenu::show() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    icon_.show();
    return true;
}

}  // namespace quillmeter
