#include <gtest/gtest.h>

#include "http/Authority.h"

namespace quillmeter {
namespace {

TEST(AuthorityTest, ParsesOnlyPlainHostsWithAUsablePort) {
    struct Case {
        std::string text;
        std::optional<Authority> expected;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"api.anthropic.com:443", Authority{"api.anthropic.com", 443}},
        {"API.Example-1.com.:8443", Authority{"API.Example-1.com.", 8443}},
        {"127.0.0.1:+80", Authority{"127.0.0.1", 80}},
        {"[::1]:7777", Authority{"::1", 7777}},
        {"[::ffff:127.0.0.1]:1", Authority{"::ffff:127.0.0.1", 1}},
        {"localhost:65535", Authority{"localhost", 65535}},
        // No host, no port, or a port out of range.
        {":443", std::nullopt},
        {"[]:443", std::nullopt},
        {"nocolon", std::nullopt},
        {"host:", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:-1", std::nullopt},
        {"host:8o", std::nullopt},
        // A NUL or another control character would cut or bend the name the resolver sees.
        {"127.0.0.1\0evil:9999"s, std::nullopt},
        {"127.0.0.1\t:80", std::nullopt},
        {"host\r\n:80", std::nullopt},
        {"h\x7f:80", std::nullopt},
        // Not a host name, IPv4 or bracketed IPv6 address.
        {"user@host:80", std::nullopt},
        {"ho st:80", std::nullopt},
        {"under_score.com:80", std::nullopt},
        {"-leading.com:80", std::nullopt},
        {"trailing-.com:80", std::nullopt},
        {"a..b:80", std::nullopt},
        {".:80", std::nullopt},
        {std::string(64, 'a') + ".com:80", std::nullopt},
        {"caf\xC3\xA9.com:80", std::nullopt},
        {"::1:80", std::nullopt},
        {"[::1:80", std::nullopt},
        {"[127.0.0.1]:80", std::nullopt},
        {"[fe80::1%lo]:80", std::nullopt},
        {"[[::1]]:80", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Authority::parse(c.text), c.expected) << c.text;
    }
}

TEST(AuthorityTest, RecognisesEverySpellingOfLoopback) {
    struct Case {
        std::string host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.1", true},
        {"127.255.255.254", true},
        {"2130706433", true},
        {"0x7f.1", true},
        {"0177.0.0.1", true},
        {"0.0.0.0", true},
        {"0", true},
        {"localhost", true},
        {"LocalHost.", true},
        {"a.localhost", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:7f00:2", true},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"api.anthropic.com", false},
        {"localhost.example.com", false},
        {"notlocalhost", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Authority::isLoopback(c.host), c.loopback) << c.host;
    }
}

}  // namespace
}  // namespace quillmeter
