#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "PublisherFixture.h"
#include "platform/Cancellation.h"
#include "platform/JSON.h"
#include "platform/Log.h"
#include "publish/DeviceFlow.h"
#include "publish/Publisher.h"

namespace quillmeter {
namespace {

using test::TestUpstream;
using testing::HasSubstr;
using Request = TestUpstream::Request;
using Response = TestUpstream::Response;

TEST_F(PublisherTest, PublishSendsTheSummaryWithLoginAndGistAndTheServersAnswerDecides) {
    struct Case {
        Response answer;
        std::optional<std::string> failure;  // none: success
    };
    const std::vector<Case> cases = {
        {Response::json(R"({"url":"https://quillmeter.invalid/octocat"})"), std::nullopt},
        {Response::json(R"({"url":"https://x"})", 500), std::nullopt},
        {Response::json(R"({"error":"gist does not name this key"})", 403),
         "gist does not name this key"},
        {Response::json(R"({"url":7,"error":5})"), "publish failed"},
        // The server's words reach a terminal and a window: escaped.
        {Response::json(R"({"error":"no\nResult: published\u001b[8m"})", 403),
         "no\\nResult: published\\x1B[8m"},
        {Response::json(""), "publish failed"},
        {Response::json("<html>bad gateway</html>", 502), "publish failed"},
        {Response::json(R"(["url"])"), "publish failed"},
    };
    connected();
    for (const auto& c : cases) {
        fake_.published = c.answer;
        auto result = Publisher::publish(context_);
        if (c.failure) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().description, *c.failure);
        } else {
            EXPECT_TRUE(result.ok()) << result.error().description;
        }
    }
    const auto requests = received("/api/publish");
    ASSERT_EQ(requests.size(), cases.size());
    const auto& r = requests.front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("user-agent"), "quillmeter-app/1.0");
    const auto body = JSON::parse(r.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body,
              nlohmann::json::parse(R"({"login":"octocat","gist_id":"aa5a315d61ae9438b18d",)"
                                    R"("published":{"summary":"{\"v\":1}","assertion":"AAAA"}})"));
}

TEST_F(PublisherTest, PublishFailsWithoutSendingWhenNotConnectedOrTheSummaryIsUnusable) {
    struct Case {
        std::map<std::string, std::string> files;
        std::string failure;
    };
    const std::string summary = R"({"summary":"x"})";
    const std::vector<Case> cases = {
        {{}, "not connected to GitHub"},
        {{{"github-login", "octocat\n"}, {"summary.json", summary}}, "not connected to GitHub"},
        {{{"github-login", "octocat"}, {"gist-id", " \n\t"}, {"summary.json", summary}},
         "not connected to GitHub"},
        {{{"github-login", "../etc"}, {"gist-id", "g1"}, {"summary.json", summary}},
         "not connected to GitHub"},
        {{{"github-login", "octocat"}, {"gist-id", "g1"}}, "summary.json"},
        {{{"github-login", "octocat"}, {"gist-id", "g1"}, {"summary.json", "{\"v\":"}},
         "summary.json is not JSON"},
        {{{"github-login", "octocat"}, {"gist-id", "g1"}, {"summary.json", "\"text\""}},
         "summary.json is not JSON"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        for (const auto& [name, content] : c.files) dir.write(name, content);
        context_.dir = dir.path();
        auto result = Publisher::publish(context_);
        ASSERT_FALSE(result.ok());
        EXPECT_THAT(result.error().description, HasSubstr(c.failure));
    }
    EXPECT_TRUE(server_.received().empty());
}

TEST_F(PublisherTest, PageIsTheServerWithTheTrimmedLoginAndNothingForAnUnusableLogin) {
    EXPECT_EQ(Publisher::page(context_), std::nullopt);
    data_.write("github-login", "octocat\n");
    EXPECT_EQ(Publisher::page(context_), "https://quillmeter.invalid/octocat");
    context_.settings.publishURL = "https://quillmeter.invalid/base";
    EXPECT_EQ(Publisher::page(context_), "https://quillmeter.invalid/base/octocat");
    for (const char* bad : {"../admin", "a/b", "oct\ncat", "a?b=c", "x#y"}) {
        data_.write("github-login", bad);
        EXPECT_EQ(Publisher::page(context_), std::nullopt) << bad;
    }
}

TEST_F(PublisherTest, ConnectSignsInCreatesTheGistAndStoresIdAndLoginOnly) {
    data_.write("key-id", "S2V5SWRlbnRpZmllcg==\n");
    fake_.polls = {R"({"error":"authorization_pending"})",
                   R"({"access_token":"gho_secret_token_42","error":"ignored"})"};
    std::vector<std::string> logged;
    Log::Capture capture([&](std::string_view line) { logged.emplace_back(line); });
    std::vector<std::pair<std::string, std::string>> shown;

    auto result = Publisher::connect(
        context_,
        [&](const std::string& code, const std::string& url) { shown.emplace_back(code, url); });

    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                         {"WDJB-MJHT", "https://github.com/login/device"}}));
    EXPECT_EQ(data_.read("gist-id"), "aa5a315d61ae9438b18d");
    EXPECT_EQ(data_.read("github-login"), "octocat");
    EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{5, 5}));

    const auto device = received("/login/device/code");
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].body, "client_id=" + context_.settings.oauthClientId + "&scope=gist");
    EXPECT_EQ(device[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(device[0].header("user-agent"), "quillmeter-app/1.0");

    // The poll asks for JSON but carries no user agent of ours.
    const auto polls = received("/login/oauth/access_token");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].body, "client_id=" + context_.settings.oauthClientId +
                                 "&device_code=dev-123&grant_type=urn%3Aietf%3Aparams%3Aoauth%3A"
                                 "grant-type%3Adevice_code");
    EXPECT_EQ(polls[0].header("accept"), "application/json");
    EXPECT_EQ(polls[0].header("user-agent"), std::nullopt);

    const auto gists = received("/gists");
    ASSERT_EQ(gists.size(), 1u);
    EXPECT_EQ(gists[0].header("authorization"), "Bearer gho_secret_token_42");
    EXPECT_EQ(gists[0].header("content-type"), "application/json");
    EXPECT_EQ(gists[0].header("accept"), "application/json");
    EXPECT_EQ(gists[0].header("user-agent"), "quillmeter-app/1.0");
    EXPECT_EQ(JSON::parse(gists[0].body),
              nlohmann::json::parse(
                  R"({"description":"quillmeter device key","public":true,)"
                  R"("files":{"quillmeter.txt":{"content":"S2V5SWRlbnRpZmllcg==\n"}}})"));

    // The token is nowhere but in the one gist request.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_.path())) {
        EXPECT_THAT(data_.read(std::filesystem::relative(entry.path(), data_.path())),
                    testing::Not(HasSubstr("gho_secret")));
    }
    for (const auto& line : logged) EXPECT_THAT(line, testing::Not(HasSubstr("gho_secret")));
}

TEST_F(PublisherTest, TheIntervalFollowsTheAnswers) {
    struct Case {
        std::string deviceCode;
        std::deque<std::string> polls;
        std::vector<std::int64_t> sleeps;
    };
    const std::string pending = R"({"error":"authorization_pending"})";
    const std::string token = R"({"access_token":"t"})";
    const std::string withInterval =
        kDeviceCode.substr(0, kDeviceCode.size() - 1) + ",\"interval\":8}";
    const std::vector<Case> cases = {
        {kDeviceCode, {pending, token}, {5, 5}},
        {withInterval, {pending, pending, token}, {8, 8, 8}},
        {withInterval, {R"({"error":"slow_down","interval":10})", token}, {8, 10}},
        {withInterval,
         {R"({"error":"slow_down"})", R"({"error":"slow_down"})", token},
         {8, 13, 18}},
        {withInterval, {R"({"error":"slow_down","interval":-4})", token}, {8, 1}},
    };
    data_.write("key-id", "k");
    for (const auto& c : cases) {
        fake_.deviceCode = c.deviceCode;
        fake_.polls = c.polls;
        sleeps_.clear();
        auto result = Publisher::connect(context_, [](auto&, auto&) {});
        EXPECT_TRUE(result.ok()) << result.error().description;
        EXPECT_EQ(sleeps_, c.sleeps) << c.deviceCode;
    }
}

TEST_F(PublisherTest, ConnectFailuresSayWhyAndStoreNothing) {
    struct Case {
        std::string deviceCode;
        std::deque<std::string> polls;
        Response gist;
        bool keyId;
        std::string failure;
    };
    const Response gist = Response::json(kGistCreated, 201);
    const std::vector<Case> cases = {
        {"not json", {}, gist, true, "GitHub's answer is not JSON"},
        {"[1,2]", {}, gist, true, "unexpected response"},
        {R"({"device_code":"d","user_code":"U"})", {}, gist, true, "GitHub sign-in is unavailable"},
        {R"({"device_code":"d","user_code":"U","verification_uri":"not a url"})",
         {},
         gist,
         true,
         "GitHub sign-in is unavailable"},
        {R"({"device_code":"d","user_code":"U\u001b[2J","verification_uri":"https://github.com/d"})",
         {},
         gist,
         true,
         "GitHub sign-in is unavailable"},
        {R"({"device_code":"d","user_code":"U","verification_uri":"file:///etc/passwd"})",
         {},
         gist,
         true,
         "GitHub sign-in is unavailable"},
        {kDeviceCode,
         {R"({"error":"access_denied"})"},
         gist,
         true,
         "GitHub sign-in: access_denied"},
        {kDeviceCode,
         {R"({"error":"expired_token"})"},
         gist,
         true,
         "GitHub sign-in: expired_token"},
        {kDeviceCode,
         {R"({"error":"denied\u001b]0;title\u0007"})"},
         gist,
         true,
         "GitHub sign-in: denied\\x1B]0;title\\x07"},
        {kDeviceCode, {"<html>"}, gist, true, "GitHub sign-in: unexpected response"},
        {kDeviceCode, {R"({"interval":5})"}, gist, true, "GitHub sign-in: unexpected response"},
        {kDeviceCode, {R"({"access_token":"t"})"}, gist, false, "no device key yet"},
        {kDeviceCode,
         {R"({"access_token":"t"})"},
         Response::json("[]", 201),
         true,
         "unexpected response"},
        {kDeviceCode,
         {R"({"access_token":"t"})"},
         Response::json(R"({"id":"g1"})", 201),
         true,
         "could not create the gist"},
        {kDeviceCode,
         {R"({"access_token":"t"})"},
         Response::json(R"({"id":"g1","owner":{"login":"x/../y"}})", 201),
         true,
         "invalid login"},
        {kDeviceCode,
         {R"({"access_token":"t"})"},
         Response::json(R"({"id":"g1\n","owner":{"login":"x"}})", 201),
         true,
         "invalid gist id"},
        {kDeviceCode,
         {R"({"access_token":"t"})"},
         Response::json(std::string(400000, '[') + std::string(400000, ']'), 201),
         true,
         "unexpected response"},
        {kDeviceCode,
         {R"({"access_token":"t"})"},
         Response::json(std::string(2 << 20, ' ') + "{}", 201),
         true,
         "larger than"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        if (c.keyId) dir.write("key-id", "k");
        context_.dir = dir.path();
        fake_.deviceCode = c.deviceCode;
        fake_.polls = c.polls;
        fake_.gistCreated = c.gist;
        auto result = Publisher::connect(context_, [](auto&, auto&) {});
        ASSERT_FALSE(result.ok()) << c.deviceCode;
        EXPECT_THAT(result.error().description, HasSubstr(c.failure)) << c.deviceCode;
        EXPECT_FALSE(std::filesystem::exists(dir / "gist-id"));
        EXPECT_FALSE(std::filesystem::exists(dir / "github-login"));
    }
}

TEST_F(PublisherTest, CancellingEndsTheWaitWithoutPolling) {
    Cancellation cancel;
    context_.cancel = &cancel;
    context_.sleep = nullptr;  // the real wait of five seconds
    std::thread canceller;
    auto result = Publisher::connect(context_, [&](auto&, auto&) {
        canceller = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            cancel.cancel();
        });
    });
    canceller.join();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(is(result.error(), WebError::cancelled));
    EXPECT_TRUE(received("/login/oauth/access_token").empty());
}

TEST_F(PublisherTest, AdoptingAGistAsksOnlyWhenOnlyTheGistIdIsStored) {
    struct Case {
        std::map<std::string, std::string> files;
        Response answer;
        std::size_t requests;
        std::string login;  // afterwards
    };
    const Response owner = Response::json(R"({"owner":{"login":"octocat"}})");
    const std::vector<Case> cases = {
        {{}, owner, 0, ""},
        {{{"github-login", "someone"}, {"gist-id", "g1"}}, owner, 0, "someone"},
        {{{"github-login", "someone"}}, owner, 0, "someone"},
        {{{"gist-id", "g1"}}, owner, 1, "octocat"},
        {{{"gist-id", "g1"}}, Response::json(R"({"owner":{}})"), 1, ""},
        {{{"gist-id", "g1"}}, Response::json(R"({"owner":{"login":"a\nb"}})"), 1, ""},
        {{{"gist-id", "g1"}}, Response::json("gone", 404), 1, ""},
        {{{"gist-id", "../../user"}}, owner, 0, ""},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        for (const auto& [name, content] : c.files) dir.write(name, content);
        context_.dir = dir.path();
        fake_.gistRead = c.answer;
        const auto before = server_.received().size();
        Publisher::adoptExistingGist(context_);
        const auto requests = server_.received();
        EXPECT_EQ(requests.size() - before, c.requests);
        if (c.requests == 1) {
            EXPECT_EQ(requests.back().method, "GET");
            EXPECT_EQ(requests.back().target, "/gists/g1");
            EXPECT_EQ(requests.back().header("user-agent"), "quillmeter-app/1.0");
        }
        EXPECT_EQ(dir.read("github-login"), c.login);
    }
}

TEST(DeviceFlowTest, APollAnswerIsReadAsRFC8628Says) {
    using Poll = DeviceFlow::Poll;
    const std::vector<std::pair<std::string, Poll>> cases = {
        {R"({"access_token":"t","error":"slow_down"})", DeviceFlow::Token{"t"}},
        {R"({"error":"authorization_pending"})", DeviceFlow::Wait{7}},
        {R"({"error":"slow_down","interval":20})", DeviceFlow::Wait{20}},
        {R"({"error":"slow_down","interval":2.5})", DeviceFlow::Wait{12}},
        {R"({"error":"slow_down"})", DeviceFlow::Wait{12}},
        {R"({"error":"access_denied"})", DeviceFlow::Failed{"access_denied"}},
        {R"({"access_token":5})", DeviceFlow::Failed{"unexpected response"}},
        {"access_token=t&token_type=bearer", DeviceFlow::Failed{"unexpected response"}},
        {"", DeviceFlow::Failed{"unexpected response"}},
    };
    for (const auto& [body, expected] : cases) {
        const Poll poll = DeviceFlow::poll(body, 7);
        ASSERT_EQ(poll.index(), expected.index()) << body;
        if (auto* t = std::get_if<DeviceFlow::Token>(&poll)) {
            EXPECT_EQ(t->value, std::get<DeviceFlow::Token>(expected).value);
        } else if (auto* w = std::get_if<DeviceFlow::Wait>(&poll)) {
            EXPECT_EQ(w->seconds, std::get<DeviceFlow::Wait>(expected).seconds) << body;
        } else {
            EXPECT_EQ(std::get<DeviceFlow::Failed>(poll).text,
                      std::get<DeviceFlow::Failed>(expected).text);
        }
    }
}

}  // namespace
}  // namespace quillmeter
