#include <gtest/gtest.h>

#include "http/Route.h"
#include "quillmeter/BuildSettings.h"

namespace quillmeter {
namespace {

const std::string claude = build::kClaudeHost;
const std::string chatgpt = build::kChatGPTHost;

TEST(RouteTest, HostsAreTheClaudeAndChatGPTHostsInThatOrder) {
    EXPECT_EQ(Route::hosts()[0], claude);
    EXPECT_EQ(Route::hosts()[1], chatgpt);
}

TEST(RouteTest, ResolvesTheRouteTable) {
    struct Case {
        const char* method;
        const char* target;
        Route route;
    };
    const Case cases[] = {
        {"POST", "/chatgpt/codex/responses", {chatgpt, "/backend-api/codex/responses", true}},
        {"POST",
         "/chatgpt/codex/responses?stream=1",
         {chatgpt, "/backend-api/codex/responses?stream=1", true}},
        {"GET",
         "/chatgpt/codex/responses?stream=1",
         {chatgpt, "/backend-api/codex/responses?stream=1", false}},
        {"post", "/chatgpt/codex/responses", {chatgpt, "/backend-api/codex/responses", false}},
        {"POST", "/chatgpt/codex/models", {chatgpt, "/backend-api/codex/models", false}},
        {"POST", "/chatgpt/", {chatgpt, "/backend-api/", false}},
        {"POST", "/chatgpt/responses/x", {chatgpt, "/backend-api/responses/x", false}},
        {"POST", "/v1/messages", {claude, "/v1/messages", true}},
        {"POST", "/v1/messages?beta=true", {claude, "/v1/messages?beta=true", true}},
        {"GET", "/v1/messages", {claude, "/v1/messages", false}},
        {"POST", "/v1/messages/count_tokens", {claude, "/v1/messages/count_tokens", false}},
        {"POST", "/v1/messages/", {claude, "/v1/messages/", false}},
        {"POST", "/chatgptx/responses", {claude, "/chatgptx/responses", false}},
        {"GET", "/", {claude, "/", false}},
        {"GET", "/a/.../b", {claude, "/a/.../b", false}},
        {"GET", "/a?x=/../y", {claude, "/a?x=/../y", false}},
        {"GET", "/a%2Fb", {claude, "/a%2Fb", false}},
    };
    for (const Case& c : cases) {
        auto route = Route::resolve(c.method, c.target);
        ASSERT_TRUE(route.has_value()) << c.method << " " << c.target;
        EXPECT_EQ(*route, c.route) << c.method << " " << c.target;
    }
}

TEST(RouteTest, RefusesTargetsThatCouldEscapeTheirPrefix) {
    for (const char* target :
         {"//x", "/a/../b", "/a/./b", "/..", "/.", "/a/%2E%2E/b", "/a/%2e/b", "/x%2Ey", "/chatgpt",
          "/chatgpt?x", "/chatgpt/../v1/messages", "", "x", "*", "api.anthropic.com:443",
          "http://api.anthropic.com/v1/messages"}) {
        EXPECT_FALSE(Route::resolve("POST", target).has_value()) << target;
    }
}

}  // namespace
}  // namespace quillmeter
