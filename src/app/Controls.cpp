#include "app/Controls.h"

namespace quillmeter {
namespace {

Controls::Entry line(std::string label) {
    return {Controls::Kind::text, std::move(label), false, false, Controls::Action::none};
}

Controls::Entry separator() {
    return {Controls::Kind::separator, {}, false, false, Controls::Action::none};
}

Controls::Entry toggle(std::string label, bool on, bool enabled, Controls::Action action) {
    return {Controls::Kind::toggle, std::move(label), on, enabled, action};
}

Controls::Entry button(std::string label, bool enabled, Controls::Action action) {
    return {Controls::Kind::button, std::move(label), false, enabled, action};
}

}  // namespace

std::vector<Controls::Entry> Controls::entries(const AppState& s) {
    if (s.requirement) {
        return {button("Why quillmeter can't run…", true, Action::showStatus), line(s.status),
                separator(), button("Quit", true, Action::quit)};
    }
    std::vector<Entry> list;
    list.push_back(line(s.status));
    if (s.updateNote) list.push_back(line(*s.updateNote));
    list.push_back(line(std::to_string(s.records) + " verified records"));
    list.push_back(separator());
    list.push_back(toggle("Count Claude Code", s.claudeOn, s.ready, Action::setClaude));
    if (s.codexAvailable) {
        list.push_back(toggle("Count Codex", s.codexOn, s.ready, Action::setCodex));
    }
    list.push_back(toggle("Open at login", s.loginItem, true, Action::setLoginItem));
    list.push_back(separator());
    list.push_back(line(s.published));
    if (s.page) {
        list.push_back(button("Open my page", true, Action::openPage));
        list.push_back(button("Publish now", true, Action::publish));
    } else {
        list.push_back(button("Connect GitHub to publish…", s.ready, Action::connect));
    }
    list.push_back(separator());
    list.push_back(button("Open ledger folder", true, Action::openLedgerFolder));
    list.push_back(button("What's new in " + s.version, true, Action::openChangelog));
    list.push_back(button("Quit", true, Action::quit));
    return list;
}

std::string Controls::text(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) {
        if (e.kind == Kind::text) {
            out += e.label + "\n";
        } else if (e.kind == Kind::toggle) {
            out += (e.checked ? "[x] " : "[ ] ") + e.label + "\n";
        }
    }
    return out;
}

}  // namespace quillmeter
