#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/Requirement.h"
#include "app/UsageGlance.h"

namespace quillmeter {

// Everything the user sees of the running application: the tray menu, the status window and
// the terminal's status are all made from this one value. The model holds the only live copy,
// changes it in one place and hands observers a copy after each change; nothing else keeps
// one in step by hand.
struct AppState {
    // The relay runs and the agents can be switched.
    bool ready = false;
    // "starting", "relay on 127.0.0.1:7777", "not running: …", or why Claude Code isn't counted.
    std::string status = "starting";
    // Absent, "updating to build N" or "update didn't install, will try again in an hour".
    std::optional<std::string> updateNote;
    std::int64_t records = 0;
    bool claudeOn = false;
    bool codexOn = false;
    // Codex signs in with ChatGPT, so it can be counted.
    bool codexAvailable = false;
    bool loginItem = false;
    // "not published yet", "published 14:05", "enter CODE at GitHub (copied)", or a failure.
    std::string published;
    // The public page once GitHub is connected.
    std::optional<std::string> page;
    // The requirement that keeps the program from running, when one is unmet.
    std::optional<Requirement> requirement;
    std::string version;  // "dev" when the build has none
    // Today's totals and the last 30 days' tokens (shown in the status window, not the menu).
    UsageGlance usage;

    friend bool operator==(const AppState&, const AppState&) = default;
};

}  // namespace quillmeter
