#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmeter {

// The list of entries of the tray menu, which the status window shows as well: texts,
// toggles, buttons and separators, computed from the model's fields. Pure: the views render
// the entries and call the model for their actions.
class Controls {
  public:
    // What the list is made from: the model's observable fields and the running version.
    struct State {
        bool ready = false;
        std::string status;
        std::optional<std::string> updateNote;
        std::int64_t records = 0;
        bool claudeOn = false;
        bool codexOn = false;
        bool codexAvailable = false;
        bool loginItem = false;
        std::string published;
        std::optional<std::string> page;
        bool requirementUnmet = false;
        std::string version;  // "dev" when the build has none
        // Today's totals per model, one line each (shown in the status window, not the menu).
        std::vector<std::string> today;
    };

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
    static std::vector<Entry> entries(const State& state);

    // The entries as lines of text, for a terminal: texts as they are, toggles as "[x] " or
    // "[ ] " and their label; buttons and separators are left out.
    static std::string text(const std::vector<Entry>& entries);
};

}  // namespace quillmeter
