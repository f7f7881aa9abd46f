#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Directories.h"
#include "platform/Result.h"

namespace quillmeter {

// The per-user defaults store: a few flags and lists that survive restarts ("setupAsked",
// "countClaude", "countCodex", "softwareKey", "claudeCreated"). It is one JSON object in one file,
// read afresh on every call and replaced atomically on every write, so nothing is cached and other
// keys in the file are kept. An absent file reads as empty. So does a file that cannot be read or
// is not a JSON object (truncated, edited by hand, ...): its stored values are lost, which is
// logged once, and the next write replaces it whole. Not safe for concurrent use: the application
// uses it from its main executor only.
class Defaults {
  public:
    // The keys the program stores, each with the type of its value.
    // softwareKey: a new device key is made in software even where a TPM could hold it.
    enum class Flag { setupAsked, countClaude, countCodex, softwareKey };
    enum class List { claudeCreated };

    explicit Defaults(std::filesystem::path file) : file_(std::move(file)) {}

    // $XDG_CONFIG_HOME/quillmeter/defaults.json.
    static std::filesystem::path standardFile(const Directories& directories);

    const std::filesystem::path& file() const { return file_; }

    // The name of a key in the file ("setupAsked", "claudeCreated", ...).
    static std::string_view name(Flag key);
    static std::string_view name(List key);

    // The flag under `key`; false when absent or not a boolean.
    bool boolean(Flag key) const;
    // The list of texts under `key`; empty when absent or not a list. Elements that are not
    // texts are skipped.
    std::vector<std::string> list(List key) const;

    // Store one value, keeping every other key. Creates the file's directory when missing.
    // Fails with the file's path and the reason.
    Result<void> setBoolean(Flag key, bool value);
    Result<void> setList(List key, const std::vector<std::string>& value);

  private:
    nlohmann::json load() const;
    Result<void> store(std::string_view key, nlohmann::json value);

    std::filesystem::path file_;
    // Whether the damaged file has been logged. Shared by copies (the application and the
    // agent setup each hold one), so each damage is logged once however often it is read;
    // cleared by a good read.
    std::shared_ptr<bool> damageLogged_ = std::make_shared<bool>(false);
};

}  // namespace quillmeter
