#include "setup/ClaudeSettings.h"

#include "platform/JSON.h"

namespace quillmeter {
namespace {

static_assert(ClaudeSettings::hookCommand.size() == 150);

const JSONText::Path kEnv{"env"};
const JSONText::Path kSessionStart{"hooks", "SessionStart"};

bool isText(const nlohmann::json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool isHook(const nlohmann::json& hook) {
    if (!hook.is_object()) return false;
    auto command = hook.find("command");
    return command != hook.end() && isText(*command, ClaudeSettings::hookCommand);
}

// The value Quillmeter itself puts under a variable of `env`, if any.
std::optional<std::string_view> ownValue(std::string_view name, std::string_view certificate) {
    if (name == ClaudeSettings::relayKey || name == ClaudeSettings::proxyKey) {
        return ClaudeSettings::url;
    }
    if (name == ClaudeSettings::certificateKey) return certificate;
    return std::nullopt;
}

}  // namespace

const std::vector<ClaudeSettings::Container>& ClaudeSettings::containers() {
    static const std::vector<Container> list{
        {"hooks.SessionStart", {"hooks", "SessionStart"}},
        {"hooks", {"hooks"}},
        {"env", {"env"}},
    };
    return list;
}

std::string ClaudeSettings::hookEntry() {
    return R"({ "hooks": [ { "type": "command", "command": )" + quoted(hookCommand) + " } ] }";
}

std::optional<nlohmann::json> ClaudeSettings::root(std::string_view text) {
    auto doc = JSON::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

std::optional<nlohmann::json> ClaudeSettings::env(std::string_view text) {
    auto top = root(text);
    if (!top) return std::nullopt;
    auto it = top->find("env");
    if (it == top->end() || !it->is_object()) return nlohmann::json::object();
    return *it;
}

std::optional<std::string> ClaudeSettings::refusal(const Environment& inherited) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NODE_EXTRA_CA_CERTS"}) {
        auto it = inherited.find(name);
        if (it != inherited.end() && !it->second.empty()) {
            return std::string(name) + " was set when quillmeter started";
        }
    }
    return std::nullopt;
}

std::optional<std::string> ClaudeSettings::refusal(std::string_view text,
                                                   std::string_view certificate) {
    auto top = root(text);
    if (!top) return "~/.claude/settings.json isn't a JSON object";
    auto hooksOff = top->find("disableAllHooks");
    if (hooksOff != top->end() && hooksOff->is_boolean() && hooksOff->get<bool>()) {
        return "hooks are switched off in ~/.claude/settings.json";
    }
    const nlohmann::json variables = *env(text);
    for (const char* name :
         {"ANTHROPIC_BASE_URL", "https_proxy", "HTTPS_PROXY", "NODE_EXTRA_CA_CERTS"}) {
        auto it = variables.find(name);
        if (it == variables.end()) continue;
        auto own = ownValue(name, certificate);
        if (!own || !isText(*it, *own)) {
            return std::string(name) + " is set in ~/.claude/settings.json";
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> ClaudeSettings::hookLocation(
    const JSONText& text) {
    const std::vector<nlohmann::json> entries = text.values(kSessionStart);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const nlohmann::json& entry = entries[i];
        if (!entry.is_object()) continue;
        auto hooks = entry.find("hooks");
        if (hooks == entry.end() || !hooks->is_array()) continue;
        for (std::size_t j = 0; j < hooks->size(); ++j) {
            if (isHook((*hooks)[j])) return {{i, j}};
        }
    }
    return std::nullopt;
}

bool ClaudeSettings::isEnabled(std::string_view text, std::string_view certificate) {
    auto top = root(text);
    if (!top) return false;
    auto variables = top->find("env");
    if (variables == top->end() || !variables->is_object()) return false;
    auto proxy = variables->find(proxyKey);
    auto ca = variables->find(certificateKey);
    if (proxy == variables->end() || !isText(*proxy, url)) return false;
    if (ca == variables->end() || !isText(*ca, certificate)) return false;
    if (variables->contains(relayKey)) return false;
    return hookLocation(JSONText(std::string(text))).has_value();
}

std::optional<std::string> ClaudeSettings::enabling(std::string_view text,
                                                    std::string_view certificate) {
    if (refusal(text, certificate)) return std::nullopt;
    const nlohmann::json before = *env(text);
    JSONText edit{std::string(text)};
    edit.removeMember(relayKey, kEnv, url);
    if (!before.contains(certificateKey)) edit.insertMember(certificateKey, certificate, kEnv);
    if (!before.contains(proxyKey)) edit.insertMember(proxyKey, url, kEnv);
    if (!hookLocation(edit)) edit.insertElement(hookEntry(), kSessionStart);
    if (!isEnabled(edit.text(), certificate)) return std::nullopt;
    return edit.text();
}

std::string ClaudeSettings::disabling(std::string_view text, std::string_view certificate,
                                      const std::vector<std::string>& created) {
    if (!root(text)) return std::string(text);
    JSONText edit{std::string(text)};
    bool removed = false;
    for (std::string_view name : {relayKey, proxyKey, certificateKey}) {
        if (edit.removeMember(name, kEnv, *ownValue(name, certificate))) removed = true;
    }

    auto hook = hookLocation(edit);
    if (!hook && !removed) return std::string(text);
    if (hook) {
        const auto [i, j] = *hook;
        JSONText::Path entry = kSessionStart;
        entry.push_back(JSONText::Step::index(i));
        JSONText::Path entryHooks = entry;
        entryHooks.push_back("hooks");
        JSONText::Path target = entryHooks;
        target.push_back(JSONText::Step::index(j));
        // The location comes from the strict parse, which keeps the last of duplicate keys,
        // while paths take the first. Remove only what really is the hook at that path.
        auto located = edit.node(target);
        auto decoded = located ? edit.decode(*located) : std::nullopt;
        if (decoded && isHook(*decoded)) {
            edit.removeElement(j, entryHooks);
            auto left = edit.node(entry);
            if (edit.isEmpty(entryHooks) && left && left->children.size() == 1) {
                edit.removeElement(i, kSessionStart);
            }
        }
    }

    for (const Container& container : containers()) {
        bool wasCreated = false;
        for (const std::string& name : created) wasCreated = wasCreated || name == container.name;
        if (!wasCreated || !edit.isEmpty(container.path)) continue;
        JSONText::Path parent(container.path.begin(), container.path.end() - 1);
        edit.removeMember(*container.path.back().key(), parent);
    }

    if (!env(edit.text())) return std::string(text);
    return edit.text();
}

std::vector<std::string> ClaudeSettings::missingContainers(std::string_view text) {
    const JSONText document{std::string(text)};
    std::vector<std::string> missing;
    for (const Container& container : containers()) {
        if (!document.node(container.path)) missing.push_back(container.name);
    }
    return missing;
}

}  // namespace quillmeter
