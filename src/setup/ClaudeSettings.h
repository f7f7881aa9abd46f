#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup/JSONText.h"

namespace quillmeter {

// The edits that point Claude Code at Quillmeter and back, on the text of its settings file
// (~/.claude/settings.json). Switching on adds two variables to the file's `env` object
// (HTTPS_PROXY is the relay, NODE_EXTRA_CA_CERTS the proxy certificate's PEM file) and a
// SessionStart hook that keeps the proxy out of the shell commands Claude Code runs.
// Switching off removes exactly what Quillmeter added, and the containers it created, and
// nothing else. Edits go through JSONText, so the user's layout survives; the strict parser
// only reads values and checks results.
//
// Pure functions from text to text: reading and writing the file, and remembering which
// containers were created, belong to AgentSetup.
class ClaudeSettings {
  public:
    using Environment = std::map<std::string, std::string>;

    static constexpr std::string_view url = "http://127.0.0.1:7777";
    static constexpr std::string_view proxyKey = "HTTPS_PROXY";
    static constexpr std::string_view certificateKey = "NODE_EXTRA_CA_CERTS";
    static constexpr std::string_view relayKey = "ANTHROPIC_BASE_URL";
    // Appends an "unset" line for the proxy variables to the file Claude Code names in
    // CLAUDE_ENV_FILE, so the Bash commands it runs do not use the proxy.
    static constexpr std::string_view hookCommand =
        "[ -z \"$CLAUDE_ENV_FILE\" ] || echo 'unset HTTPS_PROXY https_proxy NODE_EXTRA_CA_CERTS'"
        " >> \"$CLAUDE_ENV_FILE\" # quillmeter: Bash commands skip its proxy";

    // A settings container Quillmeter may create, by its recorded name and its path.
    struct Container {
        std::string name;
        JSONText::Path path;
    };
    // hooks.SessionStart, hooks, env: innermost first, the order of removal.
    static const std::vector<Container>& containers();

    // A message when the environment Quillmeter was started with already sets a proxy or
    // certificate variable (Claude Code would inherit it), else none.
    static std::optional<std::string> refusal(const Environment& inherited);
    // A message when the settings text is not a JSON object, switches hooks off, or sets one
    // of the variables to a value that is not Quillmeter's, else none.
    static std::optional<std::string> refusal(std::string_view text, std::string_view certificate);

    // The switched-on text, or none when it is refused or cannot be made in a form that
    // reads back as switched on. An already switched-on text comes out byte for byte.
    static std::optional<std::string> enabling(std::string_view text, std::string_view certificate);
    // The switched-off text: Quillmeter's own variables and hook removed, and the containers
    // named in `created` when they are left empty. The input itself when nothing applies or
    // the result would not parse.
    static std::string disabling(std::string_view text, std::string_view certificate,
                                 const std::vector<std::string>& created);
    static bool isEnabled(std::string_view text, std::string_view certificate);

    // The names of `containers()` whose path does not exist in the text, in that order.
    static std::vector<std::string> missingContainers(std::string_view text);
    // Where Quillmeter's hook stands: (entry index in hooks.SessionStart, index in that
    // entry's hooks). Only a command equal to `hookCommand` counts.
    static std::optional<std::pair<std::size_t, std::size_t>> hookLocation(const JSONText& text);

    // The top-level object, or none when the text is not JSON or not an object.
    static std::optional<nlohmann::json> root(std::string_view text);
    // The `env` object; empty when missing or not an object; none when `root` is none.
    static std::optional<nlohmann::json> env(std::string_view text);
    // The hook entry that switching on inserts, as one line of JSON.
    static std::string hookEntry();
    static std::string quoted(std::string_view text) { return JSONText::quoted(text); }
};

}  // namespace quillmeter
