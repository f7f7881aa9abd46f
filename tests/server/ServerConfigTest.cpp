#include <gtest/gtest.h>

#include "server/ClientAddress.h"
#include "server/ServerConfig.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

Result<ServerConfig> parse(std::vector<std::string> arguments,
                           std::map<std::string, std::string> environment = {}) {
    ServerConfig defaults;
    defaults.bundleId = "org.quillmeter.Quillmeter";
    defaults.teamId = "QUILLMETER";
    return ServerConfig::parse(arguments, environment, defaults);
}

TEST(ServerConfigTest, FlagsAndTheirVariablesWithFlagsWinning) {
    auto c = parse({"--listen", "[::1]:9000", "--public-url=https://usage.example.org",
                    "--trusted-proxy", "10.0.0.1", "--threads", "3"},
                   {{"QUILLMETER_LISTEN", "0.0.0.0:1"},
                    {"QUILLMETER_DATABASE", "postgresql://db/quillmeter"},
                    {"QUILLMETER_TRUSTED_PROXIES", "10.0.0.2, 10.0.0.3"},
                    {"QUILLMETER_TEAM_ID", "OTHERTEAM1"},
                    {"STATE_DIRECTORY", "/var/lib/quillmeter-server"}});
    ASSERT_TRUE(c) << c.error().description;
    EXPECT_EQ(c->listenAddress, "::1");
    EXPECT_EQ(c->listenPort, 9000);
    EXPECT_EQ(c->publicURL, "https://usage.example.org/");
    EXPECT_EQ(c->database, "postgresql://db/quillmeter");
    EXPECT_EQ(c->trustedProxies, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(c->appIdentifier(), "OTHERTEAM1.org.quillmeter.Quillmeter");
    EXPECT_EQ(c->threads, 3u);

    // The default SQLite file: in systemd's state folder (the first of several), else here.
    EXPECT_EQ(parse({}, {{"STATE_DIRECTORY", "/var/lib/a:/var/lib/b"}})->database,
              "/var/lib/a/quillmeter-server.db");
    EXPECT_EQ(parse({})->database, "./quillmeter-server.db");
    EXPECT_EQ(parse({})->listenAddress, "127.0.0.1");
    EXPECT_EQ(parse({})->listenPort, 8080);
}

TEST(ServerConfigTest, TheGitHubTokenComesFromTheEnvironmentOrAFileOnly) {
    test::TempDir dir;
    const auto file = dir.write("token", "ghp_fromfile\n");
    EXPECT_EQ(parse({}, {{"QUILLMETER_GITHUB_TOKEN", "ghp_env"}})->githubToken, "ghp_env");
    EXPECT_EQ(parse({"--github-token-file", file.string()})->githubToken, "ghp_fromfile");
    EXPECT_FALSE(parse({})->githubToken);

    auto refused = parse({"--github-token", "ghp_secret"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description.find("ghp_secret"), std::string::npos);
    EXPECT_FALSE(parse({"--github-token=ghp_secret"}));
}

TEST(ServerConfigTest, BadArgumentsAreRefused) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--listen", "8080"},
             {"--listen", "127.0.0.1:0"},
             {"--listen", "127.0.0.1:70000"},
             {"--public-url", "usage.example.org"},
             {"--github-api", "http://api.github.com"},
             {"--threads", "0"},
             {"--threads", "two"},
             {"--database"},
             {"--no-such-flag"},
             {"--github-token-file", "/nonexistent/token"},
         }) {
        EXPECT_FALSE(parse(args)) << args[0];
    }
}

TEST(ClientAddressTest, ForwardedForIsBelievedOnlyFromTrustedProxies) {
    const std::vector<std::string> proxies = {"10.0.0.1", "10.0.0.2"};
    struct Case {
        const char* peer;
        const char* header;
        const char* client;
    };
    const Case cases[] = {
        {"203.0.113.9", "198.51.100.1", "203.0.113.9"},  // not a proxy: its header is ignored
        {"10.0.0.1", "", "10.0.0.1"},
        {"10.0.0.1", "198.51.100.1", "198.51.100.1"},
        // A client's own header sits to the left of what the proxies appended.
        {"10.0.0.1", "6.6.6.6, 198.51.100.1", "198.51.100.1"},
        {"10.0.0.1", "6.6.6.6, 198.51.100.1, 10.0.0.2", "198.51.100.1"},
        {"10.0.0.1", "10.0.0.2", "10.0.0.2"},  // nothing but proxies
        {"10.0.0.1", "2001:db8::1", "2001:db8::1"},
        // Garbage is not an address: the nearest believable one stands.
        {"10.0.0.1", "evil\nline", "10.0.0.1"},
        {"10.0.0.1", "198.51.100.1, <script>", "10.0.0.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientAddress::resolve(c.peer, c.header, proxies), c.client)
            << c.peer << " / " << c.header;
    }
}

}  // namespace
}  // namespace quillmeter
