#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"
#include "session/Defaults.h"
#include "setup/ClaudeSettings.h"
#include "setup/ConsentPrompt.h"

namespace quillmeter {

// The one place where Quillmeter touches the agents' configuration files: it asks for
// consent once, switches Claude Code (~/.claude/settings.json) and Codex
// (~/.codex/config.toml) on or off, tells whether Codex signs in with ChatGPT, and writes a
// file only when its content really changes. The edits themselves are ClaudeSettings' and
// CodexConfig's; this type reads the files, chooses the edit, remembers under
// "claudeCreated" which settings containers switching on created, and writes the result.
//
// Nothing of the agents' files is cached: every call reads the file again, so the user's
// edits in between are respected. Files are replaced atomically and keep their permission
// bits; a file that cannot be read, or is not UTF-8 text, or that its owner made read-only,
// is left untouched. Symbolic links (dotfile managers) are kept: the file they point at is
// replaced, or created when the link dangles, never the link. Other hard links to a file
// keep its old text: a whole new file is better than a half-written one after a crash.
//
// What a switch-on of this object recorded under "claudeCreated" is also kept in memory, and
// a switch-off of the same object goes by that copy: the defaults file may have been damaged
// or replaced since, and without the record the created containers would be left behind,
// empty. Without either record only Quillmeter's own entries are removed, since an empty
// container may be the user's. Synchronous; used from the main executor.
class AgentSetup {
  public:
    using Environment = ClaudeSettings::Environment;

    // `home` holds the agents' files; `certificate` is the proxy certificate's PEM file that
    // Claude Code is told to trust; `launch` is the environment Quillmeter was started with
    // (see launchEnvironment).
    AgentSetup(std::filesystem::path home, std::filesystem::path certificate, Defaults defaults,
               Environment launch);

    // The proxy and certificate variables of this process's environment.
    static Environment launchEnvironment();

    std::filesystem::path claudeFile() const { return home_ / ".claude" / "settings.json"; }
    std::filesystem::path codexFile() const { return home_ / ".codex" / "config.toml"; }
    std::filesystem::path codexAuthFile() const { return home_ / ".codex" / "auth.json"; }

    // The consent question, mentioning Codex when `codex` is true; `claudeHost` is the only
    // host the proxy certificate covers.
    static std::string consentTitle();
    static std::string consentBody(bool codex, std::string_view claudeHost);
    // Puts the question; `answered` gets true only when the user chose "Set up" (see
    // ConsentPrompt::ask for where it runs).
    static void askConsent(ConsentPrompt& prompt, bool codex, std::string_view claudeHost,
                           std::function<void(bool)> answered);

    // Switch Claude Code or Codex on or off. A failure's description is the one-line
    // message for the status line: a refusal, or "couldn't read ~/.claude/settings.json",
    // "couldn't save ~/.codex/config.toml", ...; the file is then left as it was.
    Result<void> claude(bool on);
    Result<void> codex(bool on) const;
    // True only when ~/.codex/auth.json is an object whose "auth_mode" is "chatgpt".
    bool codexUsesChatGPT() const;

    // Writes `newText` over `file` unless it equals `oldText` (then nothing is touched, so
    // restoring a file that never changed, or is missing, creates nothing). Symbolic links
    // are followed to the file they lead to; a file its owner made read-only is refused.
    // Creates `file`'s directory when missing, but not one that a dangling link leads into.
    // Failures are logged as "quillmeter setup: <file name>: <error>" and give false.
    static bool write(std::string_view newText, std::string_view oldText,
                      const std::filesystem::path& file);

  private:
    std::filesystem::path home_;
    std::filesystem::path certificate_;
    Defaults defaults_;
    Environment launch_;
    // The containers this object's last switch-on created; none before one has.
    std::optional<std::vector<std::string>> created_;
};

}  // namespace quillmeter
