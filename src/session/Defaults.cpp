#include "session/Defaults.h"

#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Log.h"

namespace quillmeter {

std::filesystem::path Defaults::standardFile(const Directories& directories) {
    return directories.config / "defaults.json";
}

std::string_view Defaults::name(Flag key) {
    switch (key) {
        case Flag::setupAsked:
            return "setupAsked";
        case Flag::countClaude:
            return "countClaude";
        case Flag::countCodex:
            return "countCodex";
        case Flag::softwareKey:
            return "softwareKey";
    }
    return {};
}

std::string_view Defaults::name(List key) {
    switch (key) {
        case List::claudeCreated:
            return "claudeCreated";
    }
    return {};
}

nlohmann::json Defaults::load() const {
    auto bytes = Files::readIfPresent(file_);
    std::string problem;
    if (!bytes) {
        problem = bytes.error().description;
    } else if (*bytes) {
        auto doc = JSON::parse(**bytes);
        if (doc && doc->is_object()) {
            *damageLogged_ = false;
            return std::move(*doc);
        }
        problem = "not a JSON object";
    }
    if (!problem.empty() && !*damageLogged_) {
        Log::line("quillmeter setup: " + file_.filename().string() + ": " + problem +
                  "; read as empty, and replaced whole on the next write");
    }
    *damageLogged_ = !problem.empty();
    return nlohmann::json::object();
}

bool Defaults::boolean(Flag key) const {
    const nlohmann::json doc = load();
    const nlohmann::json* value = JSON::member(doc, name(key));
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::vector<std::string> Defaults::list(List key) const {
    const nlohmann::json doc = load();
    std::vector<std::string> out;
    const nlohmann::json* value = JSON::member(doc, name(key));
    if (value == nullptr || !value->is_array()) return out;
    for (const auto& element : *value) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

Result<void> Defaults::setBoolean(Flag key, bool value) {
    return store(name(key), value);
}

Result<void> Defaults::setList(List key, const std::vector<std::string>& value) {
    return store(name(key), value);
}

Result<void> Defaults::store(std::string_view key, nlohmann::json value) {
    nlohmann::json doc = load();
    doc[std::string(key)] = std::move(value);
    auto text = JSON::pretty(doc);
    if (!text) return text.error();
    if (auto made = Files::createDirectories(file_.parent_path()); !made) return made;
    auto replaced = Files::replace(file_, *text + "\n");
    if (replaced) *damageLogged_ = false;
    return replaced;
}

}  // namespace quillmeter
