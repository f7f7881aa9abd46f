#pragma once

#include <string>
#include <string_view>

namespace quillmeter {

// The edits that point Codex at the relay and back, on the text of its config file
// (~/.codex/config.toml). Switching on adds two marked blocks: at the very top one that
// selects Quillmeter's model provider (TOML wants top-level keys before any table), and at
// the end one that defines that provider. A UTF-8 byte order mark stays in front of
// everything. A top-level `model_provider` line of the user's
// own is set aside as a marked comment. Switching off removes both blocks and brings
// set-aside lines back. Line-based text operations only; the file is never parsed as TOML.
class CodexConfig {
  public:
    static constexpr std::string_view top =
        "# >>> quillmeter\n"
        "model_provider = \"quillmeter\"\n"
        "# <<< quillmeter\n";
    static constexpr std::string_view provider =
        "\n"
        "# >>> quillmeter provider\n"
        "[model_providers.quillmeter]\n"
        "name = \"quillmeter\"\n"
        "base_url = \"http://127.0.0.1:7777/chatgpt/codex\"\n"
        "wire_api = \"responses\"\n"
        "requires_openai_auth = true\n"
        "supports_websockets = false\n"
        "# <<< quillmeter provider\n";
    static constexpr std::string_view setAside = "# quillmeter set aside: ";

    // The switched-on text; a text that already holds `top` is returned unchanged.
    static std::string enabling(std::string_view text);
    // The switched-off text. Blocks the user has edited no longer match and stay.
    static std::string disabling(std::string_view text);
    static bool isEnabled(std::string_view text);

    // True for a line that sets `model_provider` (optional white space, the key, optional
    // white space, "=").
    static bool isProviderLine(std::string_view line);
};

}  // namespace quillmeter
