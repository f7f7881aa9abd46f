#include "setup/AgentSetup.h"

#include <cstdlib>
#include <system_error>

#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Log.h"
#include "platform/UTF8.h"
#include "setup/CodexConfig.h"

namespace quillmeter {
namespace {

constexpr std::string_view kLogPrefix = "quillmeter setup: ";

void logProblem(const std::filesystem::path& file, std::string_view description) {
    std::string line(kLogPrefix);
    line.append(file.filename().string()).append(": ").append(description);
    Log::line(line);
}

// The file's text; `missing` when it does not exist. Fails, without touching anything,
// when it exists but cannot be read or is not UTF-8 text.
Result<std::string> readText(const std::filesystem::path& file, std::string_view missing) {
    auto bytes = Files::readIfPresent(file);
    if (!bytes) return bytes.error();
    if (!*bytes) return std::string(missing);
    if (!UTF8::valid(**bytes)) return fail(file.string() + ": not UTF-8 text");
    return std::move(**bytes);
}

// The file a write must replace, or why none may be. Symbolic links (dotfile managers) are
// followed, however many, so they survive: the file at the end of the chain is replaced,
// or created there when the chain dangles. A file whose owner took away its own write
// permission is refused: the rename that replaces a file needs no permission on the file
// itself, so it would otherwise be edited against its owner's wish.
Result<std::filesystem::path> writeTarget(const std::filesystem::path& file) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit when it resolves a path
    std::filesystem::path target = file;
    for (int links = 0;; ++links) {
        std::error_code ec;
        const std::filesystem::file_status status = std::filesystem::symlink_status(target, ec);
        if (status.type() == std::filesystem::file_type::not_found) return target;
        if (ec) return fail(target.string() + ": " + ec.message());
        if (status.type() == std::filesystem::file_type::symlink) {
            if (links == kMaxLinks) return fail(file.string() + ": too many symbolic links");
            std::filesystem::path next = std::filesystem::read_symlink(target, ec);
            if (ec) return fail(target.string() + ": " + ec.message());
            // Relative to the link's own directory, as the kernel reads it.
            target = next.is_absolute() ? next : target.parent_path() / next;
            continue;
        }
        if ((status.permissions() & std::filesystem::perms::owner_write) ==
            std::filesystem::perms::none) {
            return fail(target.string() + ": read-only for its owner");
        }
        return target;
    }
}

}  // namespace

AgentSetup::AgentSetup(std::filesystem::path home, std::filesystem::path certificate,
                       Defaults defaults, Environment launch)
    : home_(std::move(home)),
      certificate_(std::move(certificate)),
      defaults_(std::move(defaults)),
      launch_(std::move(launch)) {}

AgentSetup::Environment AgentSetup::launchEnvironment() {
    Environment out;
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NODE_EXTRA_CA_CERTS"}) {
        if (const char* value = std::getenv(name)) out.emplace(name, value);
    }
    return out;
}

std::string AgentSetup::consentTitle() {
    return "Count your AI agent usage?";
}

std::string AgentSetup::consentBody(bool codex, std::string_view claudeHost) {
    std::string body = "quillmeter will route Claude Code through its proxy on this computer";
    if (codex) body += ", and point Codex at its relay";
    body +=
        ", so each response's token counts get signed as they happen. Remote Control keeps "
        "working.\n\nIt adds a proxy, a certificate and a startup hook to "
        "~/.claude/settings.json";
    if (codex) body += ", and a marked block to ~/.codex/config.toml";
    body +=
        ". All of it is removed when quillmeter quits, and you can switch either agent off "
        "from the tray.\n\nThe certificate covers only ";
    body.append(claudeHost);
    body +=
        ", and only Claude Code trusts it. quillmeter reads token counts from Claude's replies "
        "there; Claude's other connections pass through still encrypted, and Bash commands "
        "skip the proxy. Prompts and replies are never stored.";
    return body;
}

void AgentSetup::askConsent(ConsentPrompt& prompt, bool codex, std::string_view claudeHost,
                            std::function<void(bool)> answered) {
    prompt.ask(consentTitle(), consentBody(codex, claudeHost), std::move(answered));
}

Result<void> AgentSetup::claude(bool on) {
    const std::filesystem::path file = claudeFile();
    auto old = readText(file, "{}\n");
    if (!old) {
        logProblem(file, old.error().description);
        return fail("couldn't read ~/.claude/settings.json");
    }
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(certificate_, ec);
    const std::string certificate = (ec ? certificate_ : absolute).string();

    std::string next;
    if (on) {
        if (auto refused = ClaudeSettings::refusal(launch_)) return fail(std::move(*refused));
        if (auto refused = ClaudeSettings::refusal(*old, certificate)) {
            return fail(std::move(*refused));
        }
        auto enabled = ClaudeSettings::enabling(*old, certificate);
        if (!enabled) return fail("couldn't edit ~/.claude/settings.json");
        if (*enabled != *old) {
            // Recorded before the file changes: a restore must never remove a container the
            // user had, so without the record nothing is switched on.
            std::vector<std::string> created = ClaudeSettings::missingContainers(*old);
            auto recorded = defaults_.setList(Defaults::List::claudeCreated, created);
            if (!recorded) {
                logProblem(defaults_.file(), recorded.error().description);
                return fail("couldn't record the change to ~/.claude/settings.json");
            }
            created_ = std::move(created);
        }
        next = std::move(*enabled);
    } else {
        next = ClaudeSettings::disabling(
            *old, certificate,
            created_ ? *created_ : defaults_.list(Defaults::List::claudeCreated));
    }
    if (!write(next, *old, file)) return fail("couldn't save ~/.claude/settings.json");
    return {};
}

Result<void> AgentSetup::codex(bool on) const {
    const std::filesystem::path file = codexFile();
    auto old = readText(file, "");
    if (!old) {
        logProblem(file, old.error().description);
        return fail("couldn't read ~/.codex/config.toml");
    }
    const std::string next = on ? CodexConfig::enabling(*old) : CodexConfig::disabling(*old);
    if (!write(next, *old, file)) return fail("couldn't save ~/.codex/config.toml");
    return {};
}

bool AgentSetup::codexUsesChatGPT() const {
    auto bytes = Files::read(codexAuthFile());
    if (!bytes) return false;
    auto doc = JSON::parse(*bytes);
    if (!doc || !doc->is_object()) return false;
    const nlohmann::json* mode = JSON::member(*doc, "auth_mode");
    return mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "chatgpt";
}

bool AgentSetup::write(std::string_view newText, std::string_view oldText,
                       const std::filesystem::path& file) {
    if (newText == oldText) return true;
    const auto target = writeTarget(file);
    if (!target) {
        logProblem(file, target.error().description);
        return false;
    }
    // The agent's own directory is made when missing, but not the directory a dangling link
    // leads into: that may be an unmounted disk or a dotfiles checkout that isn't there.
    if (*target == file) {
        if (auto made = Files::createDirectories(file.parent_path()); !made) {
            logProblem(file, made.error().description);
            return false;
        }
    }
    if (auto replaced = Files::replace(*target, newText); !replaced) {
        logProblem(file, replaced.error().description);
        return false;
    }
    return true;
}

}  // namespace quillmeter
