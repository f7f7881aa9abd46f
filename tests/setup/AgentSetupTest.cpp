#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Files.h"
#include "platform/Log.h"
#include "setup/AgentSetup.h"
#include "setup/CodexConfig.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

struct Fixture {
    test::TempDir home;
    Directories directories = Directories::underHome(home.path());
    std::filesystem::path certificate = directories.data / "claude-proxy.pem";
    Defaults defaults{Defaults::standardFile(directories)};
    AgentSetup setup{home.path(), certificate, defaults, {}};
    std::vector<std::string> logged;
    Log::Capture capture{[this](std::string_view line) { logged.emplace_back(line); }};

    std::string claudeText() const { return home.read(".claude/settings.json"); }
    bool exists(const std::string& name) const { return std::filesystem::exists(home / name); }
    ino_t inode(const std::string& name) const {
        struct stat st {};
        ::stat((home / name).c_str(), &st);
        return st.st_ino;
    }
};

// The status-line message of a failed switch.
std::string failure(const Result<void>& switched) {
    return switched.ok() ? "(succeeded)" : switched.error().description;
}

const std::vector<std::string> kEveryContainerCreated{"hooks.SessionStart", "hooks", "env"};

TEST(AgentSetupTest, ClaudeOnAndOffFromMissingFile) {
    Fixture f;
    EXPECT_TRUE(f.setup.claude(false).ok());  // nothing to restore: nothing created
    EXPECT_FALSE(f.exists(".claude"));

    EXPECT_TRUE(f.setup.claude(true).ok());
    EXPECT_EQ(f.claudeText(), ClaudeSettings::enabling("{}\n", f.certificate.string()));
    EXPECT_EQ(f.defaults.list(Defaults::List::claudeCreated), kEveryContainerCreated);

    // Already on: nothing written, and the record of created containers stays.
    ASSERT_TRUE(f.defaults.setList(Defaults::List::claudeCreated, {"marker"}).ok());
    const ino_t before = f.inode(".claude/settings.json");
    EXPECT_TRUE(f.setup.claude(true).ok());
    EXPECT_EQ(f.inode(".claude/settings.json"), before);
    EXPECT_EQ(f.defaults.list(Defaults::List::claudeCreated), std::vector<std::string>{"marker"});

    ASSERT_TRUE(f.defaults.setList(Defaults::List::claudeCreated, kEveryContainerCreated).ok());
    EXPECT_TRUE(f.setup.claude(false).ok());
    EXPECT_EQ(f.claudeText(), "{}\n");
    EXPECT_TRUE(f.logged.empty());
}

TEST(AgentSetupTest, ClaudeKeepsModeLinksAndUntouchedFiles) {
    Fixture f;
    const std::string original = "{\n  \"model\": \"opus\"\n}\n";
    auto real = f.home.write("dotfiles/claude.json", original);
    ::chmod(real.c_str(), 0600);
    std::filesystem::create_directories(f.home / ".claude");
    std::filesystem::create_symlink(real, f.home / ".claude/settings.json");

    EXPECT_TRUE(f.setup.claude(true).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(f.home / ".claude/settings.json"));
    EXPECT_TRUE(
        ClaudeSettings::isEnabled(f.home.read("dotfiles/claude.json"), f.certificate.string()));
    struct stat st {};
    ::stat(real.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(f.setup.claude(false).ok());
    EXPECT_EQ(f.home.read("dotfiles/claude.json"), original);
}

TEST(AgentSetupTest, LinksAreFollowedAndReadOnlyFilesRefused) {
    struct Agent {
        std::string file;  // below HOME
        std::string original;
        std::string restoredFromNothing;
        Result<void> (*toggle)(AgentSetup&, bool);
        bool (*enabled)(const Fixture&, const std::string&);
        std::string saveFailure;
    };
    const Agent agents[] = {
        {".claude/settings.json", "{\n  \"model\": \"opus\"\n}\n", "{}\n",
         [](AgentSetup& s, bool on) { return s.claude(on); },
         [](const Fixture& f, const std::string& text) {
             return ClaudeSettings::isEnabled(text, f.certificate.string());
         },
         "couldn't save ~/.claude/settings.json"},
        {".codex/config.toml", "model = \"o3\"\n", "",
         [](AgentSetup& s, bool on) { return s.codex(on); },
         [](const Fixture&, const std::string& text) { return CodexConfig::isEnabled(text); },
         "couldn't save ~/.codex/config.toml"},
    };
    struct Layout {
        const char* name;
        // The links from the agent's file on, each written as it stands in the link ("~/" is
        // HOME); the file at the end of the chain holds the text.
        std::vector<std::string> links;
        bool exists;  // whether that file exists
        mode_t mode;
        const char* refusal;  // the reason logged, or none when the file is switched
    };
    const Layout layouts[] = {
        {"link to a file", {"~/dotfiles/real"}, true, 0600, nullptr},
        {"dangling link", {"../dotfiles/real"}, false, 0, nullptr},
        {"link chain", {"../dotfiles/next", "~/dotfiles/last", "real"}, true, 0644, nullptr},
        {"dangling link into a missing folder",
         {"~/gone/real"},
         false,
         0,
         "No such file or directory"},
        {"read-only file", {}, true, 0444, "read-only"},
        {"read-only through a link", {"~/dotfiles/real"}, true, 0444, "read-only"},
    };
    for (const Agent& agent : agents) {
        for (const Layout& layout : layouts) {
            const std::string name = agent.file + ", " + layout.name;
            Fixture f;
            std::filesystem::create_directories(f.home / "dotfiles");
            std::vector<std::filesystem::path> links;
            std::filesystem::path real = f.home / agent.file;
            for (const std::string& link : layout.links) {
                const std::string written =
                    link.starts_with("~/") ? (f.home / link.substr(2)).string() : link;
                std::filesystem::create_directories(real.parent_path());
                std::filesystem::create_symlink(written, real);
                links.push_back(real);
                real = written.starts_with("/") ? std::filesystem::path(written)
                                                : real.parent_path() / written;
            }
            if (layout.exists) {
                f.home.write(std::filesystem::relative(real, f.home.path()), agent.original);
                ::chmod(real.c_str(), layout.mode);
            }
            auto text = [&] {
                auto bytes = Files::read(real);
                return bytes ? *bytes : bytes.error().description;
            };

            const Result<void> on = agent.toggle(f.setup, true);
            for (const auto& link : links) EXPECT_TRUE(std::filesystem::is_symlink(link)) << name;
            if (layout.refusal != nullptr) {
                EXPECT_EQ(failure(on), agent.saveFailure) << name;
                EXPECT_EQ(std::filesystem::exists(real), layout.exists) << name;
                if (layout.exists) {
                    EXPECT_EQ(text(), agent.original) << name;
                    EXPECT_EQ(test::modeOf(real), layout.mode) << name;
                }
                const std::string line = f.logged.empty() ? "" : f.logged[0];
                const std::string prefix =
                    "quillmeter setup: " + std::filesystem::path(agent.file).filename().string();
                EXPECT_EQ(f.logged.size(), 1u) << name;
                EXPECT_EQ(line.rfind(prefix + ": ", 0), 0u) << line;
                EXPECT_NE(line.find(layout.refusal), std::string::npos) << line;
                continue;
            }
            EXPECT_TRUE(on.ok()) << name << ": " << failure(on);
            EXPECT_TRUE(agent.enabled(f, text())) << name;
            if (layout.exists) {
                EXPECT_EQ(test::modeOf(real), layout.mode) << name;
            }
            EXPECT_TRUE(agent.toggle(f.setup, false).ok()) << name;
            EXPECT_EQ(text(), layout.exists ? agent.original : agent.restoredFromNothing) << name;
            for (const auto& link : links) EXPECT_TRUE(std::filesystem::is_symlink(link)) << name;
            EXPECT_TRUE(f.logged.empty()) << name;
        }
    }
}

TEST(AgentSetupTest, DamagedDefaultsLeaveNoEmptyContainersBehind) {
    const std::string original = "{\n  \"model\": \"opus\"\n}\n";
    struct Case {
        const char* name;
        std::string damage;
        bool logged;  // whole-file damage is logged; a mistyped record is only ignored
    };
    const Case cases[] = {
        {"truncated", "{\"claudeCreated\": [\"hooks.SessionStart\", \"hoo", true},
        {"not JSON", "claudeCreated = [\"env\"]\n", true},
        {"wrong type", "[\"hooks.SessionStart\", \"hooks\", \"env\"]", true},
        {"NUL byte", std::string("{\"claudeCreated\": []}\0", 22), true},
        {"empty", "", true},
        {"mistyped record", "{\"claudeCreated\": \"env\", \"countClaude\": true}", false},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.home.write(".claude/settings.json", original);
        // Damaged before switching on: the record replaces it, and a later run goes by that.
        f.home.write(".config/quillmeter/defaults.json", c.damage);
        ASSERT_TRUE(f.setup.claude(true).ok()) << c.name;
        AgentSetup later(f.home.path(), f.certificate, f.defaults, {});
        EXPECT_TRUE(later.claude(false).ok()) << c.name;
        EXPECT_EQ(f.claudeText(), original) << c.name;

        // Damaged while switched on: the run that switched on still knows what it created.
        ASSERT_TRUE(f.setup.claude(true).ok()) << c.name;
        f.home.write(".config/quillmeter/defaults.json", c.damage);
        EXPECT_TRUE(f.setup.claude(false).ok()) << c.name;
        EXPECT_EQ(f.claudeText(), original) << c.name;

        ASSERT_EQ(f.logged.size(), c.logged ? 1u : 0u) << c.name;
        if (c.logged) {
            EXPECT_EQ(f.logged[0].rfind("quillmeter setup: defaults.json: ", 0), 0u);
        }
    }
}

TEST(AgentSetupTest, ClaudeRefusalsLeaveTheFileUntouched) {
    Fixture f;
    AgentSetup launchedWithProxy(f.home.path(), f.certificate, f.defaults,
                                 {{"HTTPS_PROXY", "http://corp:3128"}});
    f.home.write(".claude/settings.json", "{}\n");
    EXPECT_EQ(failure(launchedWithProxy.claude(true)),
              "HTTPS_PROXY was set when quillmeter started");
    f.home.write(".claude/settings.json", "{\"a\": 1,}\n");
    EXPECT_EQ(failure(f.setup.claude(true)), "~/.claude/settings.json isn't a JSON object");
    EXPECT_TRUE(f.setup.claude(false).ok());
    EXPECT_EQ(f.claudeText(), "{\"a\": 1,}\n");
    f.home.write(".claude/settings.json", "{\"env\": []}\n");
    EXPECT_EQ(failure(f.setup.claude(true)), "couldn't edit ~/.claude/settings.json");
    EXPECT_EQ(f.claudeText(), "{\"env\": []}\n");
    EXPECT_FALSE(f.exists(".config/quillmeter/defaults.json"));
}

TEST(AgentSetupTest, UnreadableFilesAreLeftAloneWithAMessage) {
    Fixture f;
    const std::string latin1 = "{\"model\": \"caf\xe9\"}\n";
    f.home.write(".claude/settings.json", latin1);
    f.home.write(".codex/config.toml", "model = \"caf\xe9\"\n");
    EXPECT_EQ(failure(f.setup.claude(true)), "couldn't read ~/.claude/settings.json");
    EXPECT_EQ(failure(f.setup.claude(false)), "couldn't read ~/.claude/settings.json");
    EXPECT_EQ(failure(f.setup.codex(true)), "couldn't read ~/.codex/config.toml");
    EXPECT_EQ(f.claudeText(), latin1);
    EXPECT_EQ(f.home.read(".codex/config.toml"), "model = \"caf\xe9\"\n");
    ASSERT_EQ(f.logged.size(), 3u);
    EXPECT_EQ(f.logged[0].rfind("quillmeter setup: settings.json: ", 0), 0u) << f.logged[0];
    EXPECT_NE(f.logged[0].find("not UTF-8 text"), std::string::npos);
    EXPECT_EQ(f.logged[2].rfind("quillmeter setup: config.toml: ", 0), 0u) << f.logged[2];

    // A directory where the file belongs cannot be read either (also as root).
    std::filesystem::remove(f.home / ".claude/settings.json");
    std::filesystem::create_directories(f.home / ".claude/settings.json");
    EXPECT_EQ(failure(f.setup.claude(true)), "couldn't read ~/.claude/settings.json");
}

TEST(AgentSetupTest, WriteFailuresAreLoggedAndReported) {
    Fixture f;
    f.home.write(".claude", "a file where the directory belongs");
    f.home.write(".codex", "likewise");
    EXPECT_EQ(failure(f.setup.claude(true)), "couldn't save ~/.claude/settings.json");
    EXPECT_EQ(failure(f.setup.codex(true)), "couldn't save ~/.codex/config.toml");
    ASSERT_EQ(f.logged.size(), 2u);
    EXPECT_EQ(f.logged[0].rfind("quillmeter setup: settings.json: ", 0), 0u) << f.logged[0];
    EXPECT_EQ(f.logged[1].rfind("quillmeter setup: config.toml: ", 0), 0u) << f.logged[1];
    EXPECT_EQ(f.home.read(".claude"), "a file where the directory belongs");
}

TEST(AgentSetupTest, CodexOnAndOff) {
    Fixture f;
    EXPECT_TRUE(f.setup.codex(false).ok());
    EXPECT_FALSE(f.exists(".codex"));
    EXPECT_TRUE(f.setup.codex(true).ok());
    EXPECT_EQ(f.home.read(".codex/config.toml"),
              std::string(CodexConfig::top) + std::string(CodexConfig::provider));
    EXPECT_TRUE(f.setup.codex(false).ok());
    EXPECT_EQ(f.home.read(".codex/config.toml"), "");
}

TEST(AgentSetupTest, CodexUsesChatGPTOnlyForThatSignIn) {
    Fixture f;
    EXPECT_FALSE(f.setup.codexUsesChatGPT());
    const std::pair<const char*, bool> cases[] = {
        {"{\"auth_mode\": \"chatgpt\", \"tokens\": {}}", true},
        {"{\"auth_mode\": \"ChatGPT\"}", false},
        {"{\"auth_mode\": \"apikey\"}", false},
        {"[\"chatgpt\"]", false},
        {"{\"auth_mode\": \"chatgpt\",}", false},
    };
    for (const auto& [text, expected] : cases) {
        f.home.write(".codex/auth.json", text);
        EXPECT_EQ(f.setup.codexUsesChatGPT(), expected) << text;
    }
}

TEST(AgentSetupTest, ConsentTextAndAnswer) {
    struct Prompt : ConsentPrompt {
        bool answer = false;
        std::string title, body;
        bool canAsk() const override { return true; }
        void ask(std::string_view t, std::string_view b,
                 std::function<void(bool)> answered) override {
            title = t;
            body = b;
            answered(answer);
        }
    } prompt;
    std::optional<bool> agreed;
    AgentSetup::askConsent(prompt, false, "api.anthropic.com", [&](bool a) { agreed = a; });
    EXPECT_EQ(agreed, false);
    EXPECT_EQ(prompt.title, "Count your AI agent usage?");
    EXPECT_EQ(prompt.body.find("Codex"), std::string::npos);
    prompt.answer = true;
    AgentSetup::askConsent(prompt, true, "api.anthropic.com", [&](bool a) { agreed = a; });
    EXPECT_EQ(agreed, true);
    EXPECT_EQ(prompt.body,
              "quillmeter will route Claude Code through its proxy on this computer, and point "
              "Codex at its relay, so each response's token counts get signed as they happen. "
              "Remote Control keeps working.\n\nIt adds a proxy, a certificate and a startup "
              "hook to ~/.claude/settings.json, and a marked block to ~/.codex/config.toml. All "
              "of it is removed when quillmeter quits, and you can switch either agent off from "
              "the tray.\n\nThe certificate covers only api.anthropic.com, and only Claude Code "
              "trusts it. quillmeter reads token counts from Claude's replies there; Claude's "
              "other connections pass through still encrypted, and Bash commands skip the "
              "proxy. Prompts and replies are never stored.");
}

}  // namespace
}  // namespace quillmeter
