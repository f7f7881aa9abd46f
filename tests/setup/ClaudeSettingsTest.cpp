#include <gtest/gtest.h>

#include "setup/ClaudeSettings.h"

namespace quillmeter {
namespace {

const std::string kCert = "/home/u/.local/share/Quillmeter/claude-proxy.pem";
const std::vector<std::string> kEveryContainer{"hooks.SessionStart", "hooks", "env"};

// The hook entry as it stands in the file: the command's four quotes escaped.
const std::string kEntry =
    "{ \"hooks\": [ { \"type\": \"command\", \"command\": \"[ -z \\\"$CLAUDE_ENV_FILE\\\" ] || "
    "echo 'unset HTTPS_PROXY https_proxy NODE_EXTRA_CA_CERTS' >> \\\"$CLAUDE_ENV_FILE\\\" # "
    "quillmeter: Bash commands skip its proxy\" } ] }";

std::string on(const std::string& text) {
    auto result = ClaudeSettings::enabling(text, kCert);
    EXPECT_TRUE(result.has_value()) << text;
    return result.value_or("");
}

std::string off(const std::string& text, const std::vector<std::string>& created) {
    return ClaudeSettings::disabling(text, kCert, created);
}

TEST(ClaudeSettingsTest, HookEntryIsTheExactLine) {
    EXPECT_EQ(ClaudeSettings::hookEntry(), kEntry);
}

TEST(ClaudeSettingsTest, EmptyObjectSwitchesOnAndBackByteForByte) {
    const std::string expected =
        "{\n"
        "  \"hooks\": {\n"
        "    \"SessionStart\": [\n"
        "      " +
        kEntry +
        "\n"
        "    ]\n"
        "  },\n"
        "  \"env\": {\n"
        "    \"HTTPS_PROXY\": \"http://127.0.0.1:7777\",\n"
        "    \"NODE_EXTRA_CA_CERTS\": \"" +
        kCert +
        "\"\n"
        "  }\n"
        "}\n";
    EXPECT_EQ(ClaudeSettings::missingContainers("{}\n"), kEveryContainer);
    const std::string enabled = on("{}\n");
    EXPECT_EQ(enabled, expected);
    EXPECT_TRUE(ClaudeSettings::isEnabled(enabled, kCert));
    EXPECT_FALSE(ClaudeSettings::isEnabled(enabled, "/other.pem"));
    EXPECT_EQ(on(enabled), enabled);  // switching on twice changes nothing
    EXPECT_EQ(off(enabled, kEveryContainer), "{}\n");
    // Without the record, the containers stay (empty), and nothing else is left.
    EXPECT_EQ(off(enabled, {}),
              "{\n  \"hooks\": {\n    \"SessionStart\": []\n  },\n  \"env\": {}\n}\n");
}

TEST(ClaudeSettingsTest, FourSpaceFileWithEnvIsRestoredByteForByte) {
    const std::string original =
        "{\n"
        "    \"env\": {\n"
        "        \"FOO\": \"bar\"\n"
        "    },\n"
        "    \"model\": \"opus\"\n"
        "}\n";
    const std::string expected =
        "{\n"
        "    \"hooks\": {\n"
        "        \"SessionStart\": [\n"
        "            " +
        kEntry +
        "\n"
        "        ]\n"
        "    },\n"
        "    \"env\": {\n"
        "        \"HTTPS_PROXY\": \"http://127.0.0.1:7777\",\n"
        "        \"NODE_EXTRA_CA_CERTS\": \"" +
        kCert +
        "\",\n"
        "        \"FOO\": \"bar\"\n"
        "    },\n"
        "    \"model\": \"opus\"\n"
        "}\n";
    const auto created = ClaudeSettings::missingContainers(original);
    EXPECT_EQ(created, (std::vector<std::string>{"hooks.SessionStart", "hooks"}));
    const std::string enabled = on(original);
    EXPECT_EQ(enabled, expected);
    EXPECT_EQ(off(enabled, created), original);
}

TEST(ClaudeSettingsTest, InlineAndCRLFFilesRoundTrip) {
    const std::string inlineDoc = "{\"env\": {\"FOO\": \"bar\"}, \"model\": \"opus\"}";
    const std::string enabled = on(inlineDoc);
    EXPECT_EQ(enabled.substr(0, 2), "{\"");
    EXPECT_NE(enabled.find("\"env\": {\"HTTPS_PROXY\": \"http://127.0.0.1:7777\", "
                           "\"NODE_EXTRA_CA_CERTS\": \"" +
                           kCert + "\", \"FOO\": \"bar\"}"),
              std::string::npos);
    EXPECT_EQ(off(enabled, ClaudeSettings::missingContainers(inlineDoc)), inlineDoc);

    const std::string crlf = "{\r\n  \"env\": {\r\n    \"FOO\": \"bar\"\r\n  }\r\n}\r\n";
    const std::string crlfOn = on(crlf);
    EXPECT_NE(crlfOn.find("    \"HTTPS_PROXY\": \"http://127.0.0.1:7777\",\n"), std::string::npos);
    EXPECT_EQ(off(crlfOn, ClaudeSettings::missingContainers(crlf)), crlf);
}

TEST(ClaudeSettingsTest, RefusalsNameTheReason) {
    struct Case {
        std::string text;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"{}", std::nullopt},
        {"[]", "~/.claude/settings.json isn't a JSON object"},
        {"{\"a\": 1,}", "~/.claude/settings.json isn't a JSON object"},
        {"// mine\n{}", "~/.claude/settings.json isn't a JSON object"},
        {"{\"disableAllHooks\": true}", "hooks are switched off in ~/.claude/settings.json"},
        {"{\"disableAllHooks\": false, \"env\": []}", std::nullopt},
        {"{\"env\": {\"https_proxy\": \"http://127.0.0.1:7777\"}}",
         "https_proxy is set in ~/.claude/settings.json"},
        {"{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://x\"}}",
         "ANTHROPIC_BASE_URL is set in ~/.claude/settings.json"},
        {"{\"env\": {\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:7777\"}}", std::nullopt},
        {"{\"env\": {\"HTTPS_PROXY\": null}}", "HTTPS_PROXY is set in ~/.claude/settings.json"},
        {"{\"env\": {\"HTTPS_PROXY\": \"http://127.0.0.1:7777\"}}", std::nullopt},
        {"{\"env\": {\"NODE_EXTRA_CA_CERTS\": \"/etc/other.pem\"}}",
         "NODE_EXTRA_CA_CERTS is set in ~/.claude/settings.json"},
        {"{\"env\": {\"NODE_EXTRA_CA_CERTS\": \"" + kCert + "\"}}", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClaudeSettings::refusal(c.text, kCert), c.refusal) << c.text;
        if (c.refusal) {
            EXPECT_EQ(ClaudeSettings::enabling(c.text, kCert), std::nullopt) << c.text;
        }
    }
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NODE_EXTRA_CA_CERTS"}) {
        EXPECT_EQ(ClaudeSettings::refusal(ClaudeSettings::Environment{{name, "x"}}),
                  std::string(name) + " was set when quillmeter started");
    }
    EXPECT_EQ(ClaudeSettings::refusal(
                  ClaudeSettings::Environment{{"HTTPS_PROXY", ""}, {"HTTP_PROXY", "x"}}),
              std::nullopt);
}

TEST(ClaudeSettingsTest, OnlyWhatIsMissingIsAddedAndOwnBaseURLIsDropped) {
    const std::string half =
        "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:7777\",\n"
        "    \"HTTPS_PROXY\": \"http://127.0.0.1:7777\"\n  }\n}\n";
    const std::string enabled = on(half);
    EXPECT_EQ(enabled.find("ANTHROPIC_BASE_URL"), std::string::npos);
    EXPECT_EQ(enabled.find("\"HTTPS_PROXY\":"),
              enabled.rfind("\"HTTPS_PROXY\":"));  // not duplicated
    EXPECT_TRUE(ClaudeSettings::isEnabled(enabled, kCert));

    // `env` or `hooks` that are not objects cannot be switched on.
    EXPECT_EQ(ClaudeSettings::enabling("{\"env\": \"x\"}", kCert), std::nullopt);
    EXPECT_EQ(ClaudeSettings::enabling("{\"hooks\": []}", kCert), std::nullopt);
    // A key written with an escape is not the plain key: the edit does not read back.
    EXPECT_EQ(ClaudeSettings::enabling("{\"\\u0065nv\": {\"FOO\": \"bar\"}}", kCert), std::nullopt);
}

TEST(ClaudeSettingsTest, HooksOfOthersAreKept) {
    std::string lookalike(ClaudeSettings::hookCommand);
    lookalike.back() = 'X';
    const std::string other =
        "{\"hooks\": {\"SessionStart\": [{\"hooks\": [{\"type\": "
        "\"command\", \"command\": " +
        ClaudeSettings::quoted(lookalike) + "}]}]}}";
    const std::string enabled = on(other);
    ASSERT_EQ(ClaudeSettings::hookLocation(JSONText(enabled)),
              (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_NE(enabled.find(ClaudeSettings::quoted(lookalike)), std::string::npos);
    EXPECT_EQ(off(enabled, ClaudeSettings::missingContainers(other)), other);

    // The hook shares an entry with another hook: the entry and the other hook stay.
    const std::string shared =
        "{\"hooks\": {\"SessionStart\": [{\"hooks\": [" + kEntry.substr(13, kEntry.size() - 17) +
        ", {\"type\": \"command\", \"command\": \"echo hi\"}]}]}, \"env\": {\"HTTPS_PROXY\": "
        "\"http://127.0.0.1:7777\", \"NODE_EXTRA_CA_CERTS\": \"" +
        kCert + "\"}}";
    ASSERT_TRUE(ClaudeSettings::isEnabled(shared, kCert)) << shared;
    EXPECT_EQ(off(shared, kEveryContainer),
              "{\"hooks\": {\"SessionStart\": [{\"hooks\": [{\"type\": \"command\", "
              "\"command\": \"echo hi\"}]}]}}");
}

TEST(ClaudeSettingsTest, SwitchingOffLeavesOtherTextsAlone) {
    for (std::string text : {"{}", "{\"env\": {\"HTTPS_PROXY\": \"http://other:1\"}}",
                             "{\"a\": 1,}", "not json", "{\"env\": 5}"}) {
        EXPECT_EQ(off(text, kEveryContainer), text);
    }
    // A container recorded as created but now holding something of the user's stays, and
    // a scalar where a container was is the user's too.
    const std::string kept = off(on("{}"), kEveryContainer);
    EXPECT_EQ(kept, "{}");
    const std::string userEnv = "{\"hooks\": {\"SessionStart\": [" + kEntry +
                                "]}, \"env\": {\"HTTPS_PROXY\": \"http://127.0.0.1:7777\", "
                                "\"MINE\": \"1\"}}";
    EXPECT_EQ(off(userEnv, kEveryContainer), "{\"env\": {\"MINE\": \"1\"}}");
    EXPECT_EQ(
        off("{\"env\": \"\", \"hooks\": {\"SessionStart\": [" + kEntry + "]}}", kEveryContainer),
        "{\"env\": \"\"}");
}

}  // namespace
}  // namespace quillmeter
