#pragma once

#include <string>
#include <vector>

#include "app/AppState.h"

namespace quillmeter {

// The list of entries of the tray menu, which the status window shows as well: texts,
// toggles, buttons and separators, computed from the application's state. Pure: the views render
// the entries and call the model for their actions.
class Controls {
  public:
    enum class Kind { text, toggle, button, separator };
    enum class Action {
        none,
        setClaude,
        setCodex,
        setLoginItem,
        connect,
        openPage,
        publish,
        openLedgerFolder,
        openChangelog,
        quit,
        showStatus,
    };

    struct Entry {
        Kind kind = Kind::text;
        std::string label;
        bool checked = false;  // toggles
        bool enabled = true;
        Action action = Action::none;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // The full list while the program runs or starts; the short list while a requirement is
    // unmet.
    static std::vector<Entry> entries(const AppState& state);

    // The entries as lines of text, for a terminal: texts as they are, toggles as "[x] " or
    // "[ ] " and their label; buttons and separators are left out.
    static std::string text(const std::vector<Entry>& entries);
};

}  // namespace quillmeter
