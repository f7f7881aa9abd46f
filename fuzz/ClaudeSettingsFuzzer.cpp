// Any text as a Claude Code settings file. Switching on either refuses or gives text that the
// strict parser reads back as switched on, and switching on again changes nothing; switching
// that off gives text that parses and holds every member and value of the input, apart from
// Quillmeter's own variables, hook and the empty containers it created. Along the way,
// JSONText inserts and removes a member of the root without changing any other value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "platform/JSON.h"
#include "setup/ClaudeSettings.h"
#include "setup/JSONText.h"

namespace quillmeter::fuzz::claude_settings {

namespace {

using quillmeter::ClaudeSettings;
using quillmeter::JSON;
using quillmeter::JSONText;
using json = nlohmann::json;

const std::string kCert = "/home/u/.local/share/Quillmeter/claude-proxy.pem";

[[noreturn]] void failed(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s\n--- input ---\n%.*s\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

bool isHook(const json& value) {
    if (!value.is_object()) return false;
    auto command = value.find("command");
    return command != value.end() && command->is_string() &&
           command->get_ref<const std::string&>() == ClaudeSettings::hookCommand;
}

bool named(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names) {
        if (n == name) return true;
    }
    return false;
}

// The settings without what is Quillmeter's: its own variable values, its hook (and an entry
// left holding nothing but an empty hook list), and the containers in `created` once empty.
json withoutQuillmeter(json root, const std::vector<std::string>& created) {
    auto env = root.find("env");
    if (env != root.end() && env->is_object()) {
        for (auto name : {ClaudeSettings::relayKey, ClaudeSettings::proxyKey}) {
            auto it = env->find(name);
            if (it != env->end() && *it == ClaudeSettings::url) env->erase(it);
        }
        auto ca = env->find(ClaudeSettings::certificateKey);
        if (ca != env->end() && *ca == kCert) env->erase(ca);
    }
    auto hooks = root.find("hooks");
    if (hooks != root.end() && hooks->is_object()) {
        auto start = hooks->find("SessionStart");
        if (start != hooks->end() && start->is_array()) {
            json kept = json::array();
            for (json entry : *start) {
                bool had = false;
                if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array()) {
                    json list = json::array();
                    for (const json& hook : entry["hooks"]) {
                        if (isHook(hook)) {
                            had = true;
                        } else {
                            list.push_back(hook);
                        }
                    }
                    entry["hooks"] = list;
                }
                if (had && entry.size() == 1 && entry["hooks"].empty()) continue;
                kept.push_back(entry);
            }
            *start = kept;
            if (start->empty() && named(created, "hooks.SessionStart")) hooks->erase(start);
        }
        if (hooks->empty() && named(created, "hooks")) root.erase(hooks);
    }
    env = root.find("env");
    if (env != root.end() && env->is_object() && env->empty() && named(created, "env")) {
        root.erase(env);
    }
    return root;
}

void checkSwitchingOff(std::string_view original, const json& before, std::string_view on,
                       const std::vector<std::string>& created) {
    const std::string off = ClaudeSettings::disabling(on, kCert, created);
    auto after = ClaudeSettings::root(off);
    if (!after) failed("switched off text does not parse", original);
    if (withoutQuillmeter(*after, created) != withoutQuillmeter(before, created)) {
        failed("switching off lost or changed something of the user's", original);
    }
}

void checkJSONText(std::string_view text, const json& before) {
    constexpr std::string_view key = "quillmeter fuzz";
    if (before.contains(key)) return;
    JSONText edit{std::string(text)};
    if (!edit.parse()) return;
    edit.insertMember(key, "v", {});
    auto inserted = JSON::parse(edit.text());
    if (!inserted || !inserted->is_object() || (*inserted)[std::string(key)] != "v") {
        failed("JSONText insertion does not read back", text);
    }
    inserted->erase(std::string(key));
    if (*inserted != before) failed("JSONText insertion changed another value", text);
    if (!edit.removeMember(key, {}, "v")) failed("JSONText removal found nothing", text);
    if (JSON::parse(edit.text()) != before) failed("JSONText removal changed a value", text);
}

}  // namespace

QUILLMETER_FUZZ_TARGET(ClaudeSettings) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    JSONText scanned{text};
    (void)scanned.node({"hooks", "SessionStart", JSONText::Step::index(0), "hooks"});
    (void)ClaudeSettings::missingContainers(text);

    const auto before = ClaudeSettings::root(text);
    if (before) {
        checkJSONText(text, *before);
        checkSwitchingOff(text, *before, text, {"hooks.SessionStart", "hooks", "env"});
    } else if (ClaudeSettings::disabling(text, kCert, {"env"}) != text) {
        failed("switching off changed text that does not parse", text);
    }

    const auto on = ClaudeSettings::enabling(text, kCert);
    if (!on) return 0;
    if (!before) failed("switched on text that does not parse", text);
    if (!ClaudeSettings::isEnabled(*on, kCert)) failed("switched on text is not on", text);
    if (ClaudeSettings::enabling(*on, kCert) != *on) failed("switching on twice differs", text);
    checkSwitchingOff(text, *before, *on, ClaudeSettings::missingContainers(text));
    return 0;
}

}  // namespace quillmeter::fuzz::claude_settings
