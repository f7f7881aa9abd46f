#include <gtest/gtest.h>

#include <functional>

#include "ServerFixture.h"
#include "ledger/Verification.h"

namespace quillmeter {
namespace {

using test::ServerFixture;

std::string errorOf(const ServerResponse& r) {
    auto doc = JSON::parse(r.body);
    const std::string* text = doc ? JSON::string(*doc, "error") : nullptr;
    return text != nullptr ? *text : "(no error member: " + r.body + ")";
}

std::string summaryText(const History::Days& days) {
    Summary s;
    s.records = 1;
    s.days = days;
    return *s.encoded();
}

class PublishTest : public ServerFixture {};

TEST_F(PublishTest, EachRefusalHasItsStatusAndStoresNothing) {
    struct Case {
        const char* name;
        std::function<std::string()> body;  // the request body
        std::function<void()> arrange;      // changes to the fake GitHub or the server
        int status;
        const char* error;  // part of the error text
        bool tooLarge = false;
    };
    auto good = [this] { return body(published()); };
    auto tampered = [this] {
        auto doc = published();
        std::string s = doc["summary"];
        s.replace(s.find("\"records\":4"), 11, "\"records\":5");
        doc["summary"] = s;
        return body(doc);
    };
    const Case cases[] = {
        {"past the bound", good, {}, 413, "larger than 4 MiB", true},
        {"not JSON", [] { return std::string("{\"login\":"); }, {}, 400, "not JSON"},
        {"no gist id",
         [this] {
             return *JSON::compact(
                 nlohmann::json{{"login", "octocat"}, {"published", published()}});
         },
         {},
         400,
         "gist_id"},
        {"markup as login", [this] { return body(published(), "<script>"); }, {}, 400, "login"},
        {"leading hyphen", [this] { return body(published(), "-octo"); }, {}, 400, "login"},
        {"double hyphen", [this] { return body(published(), "oc--to"); }, {}, 400, "login"},
        {"login too long",
         [this] { return body(published(), std::string(40, 'a')); },
         {},
         400,
         "login"},
        {"path as gist id",
         [this] { return body(published(), "octocat", "../etc"); },
         {},
         400,
         "gist_id"},
        {"tampered summary", tampered, {}, 422, "published: the summary's assertion"},
        {"another app", good,
         [this] {
             ServerConfig other = config;
             other.teamId = "OTHERTEAM1";
             app = makeApp(other);
         },
         422, "attestation"},
        {"negative count",
         [this] {
             return body(
                 signedWithDeviceKey(summaryText({{"2026-12-15", {{"m", {-5, 0, 0, 0}}}}}), 900));
         },
         {},
         422,
         // Such a summary is not one counting can make: it does not even decode.
         "does not read as a summary"},
        {"overflowing counts",
         [this] {
             const std::int64_t big = std::numeric_limits<std::int64_t>::max();
             return body(signedWithDeviceKey(
                 summaryText({{"2026-12-15", {{"m", {big, big, 0, 0}}}}}), 901));
         },
         {},
         422,
         "overflow"},
        {"a day that is not one",
         [this] {
             return body(
                 signedWithDeviceKey(summaryText({{"<b>day", {{"m", {1, 0, 0, 0}}}}}), 902));
         },
         {},
         422,
         "does not read as a summary"},
        {"gist of another login", good, [this] { gist.owner = "mallory"; }, 403,
         "does not belong to octocat"},
        {"gist without the key", good, [this] { gist.content = keyId; }, 403,
         "does not hold this device's key id"},
        {"no such gist", good, [this] { gist.status = 404; }, 403, "does not exist"},
        {"GitHub rate limit", good, [this] { gist.status = 403; }, 503, "rate limit"},
        {"GitHub failing", good, [this] { gist.status = 502; }, 503, "GitHub answered 502"},
        {"GitHub unreachable", good, [this] { app = makeApp(config, "https://127.0.0.1:1"); }, 503,
         "could not be reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gist saved = gist;
        if (c.arrange) c.arrange();
        std::string text = c.body();
        ServerResponse r = post(text, c.tooLarge);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_NE(errorOf(r).find(c.error), std::string::npos) << errorOf(r);
        EXPECT_TRUE(store->bodies("octocat")->empty());
        EXPECT_TRUE(store->devices("octocat")->empty());
        // The next case starts from a server that remembers no gist.
        ASSERT_TRUE(store->saveBinding({gistId, "", "", "", 0}));
        gist = saved;
        app = makeApp(config);
    }
}

TEST_F(PublishTest, AcceptedThenRetriedThenOlderAndReusedCountersRefused) {
    const nlohmann::json first = published();
    device.sign({test::DeviceData::record("msg_5", "Thu, 17 Dec 2026 10:00:00 GMT", "m", 1, 1)});
    const nlohmann::json second = published();

    ServerResponse r = post(body(second));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              "{\"kind\":\"software key\",\"url\":\"https://usage.example.org/octocat\"}\n");
    EXPECT_EQ(*store->bodies("octocat"), std::vector<std::string>{body(second)});

    // The same summary again is a retry: accepted, nothing changes.
    EXPECT_EQ(post(body(second)).status, 200);

    // An older summary of the same key.
    r = post(body(first));
    EXPECT_EQ(r.status, 409);
    EXPECT_NE(errorOf(r).find("newer summary"), std::string::npos) << r.body;

    // The stored counter again, over other bytes.
    Verification::Input in;
    in.summary = SignedSummary::fromJSON(second);
    auto counter = *Verification::run(in, test::kAppId, "quillmeter-attest:").summaryCounter;
    r = post(
        body(signedWithDeviceKey(summaryText({{"2026-12-15", {{"m", {1, 0, 0, 0}}}}}), counter)));
    EXPECT_EQ(r.status, 409);
    EXPECT_NE(errorOf(r).find("already published with other content"), std::string::npos);

    EXPECT_EQ(*store->bodies("octocat"), std::vector<std::string>{body(second)});
    auto devices = *store->devices("octocat");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].keyId, keyId);
    EXPECT_EQ(devices[0].attestationKind, "quillmeter-software");
    auto days = *store->days("octocat");
    EXPECT_EQ(days.size(), 5u);  // the four of the standard records, and the fifth's

    const std::string metrics = app->metrics().text();
    for (const char* line : {"quillmeter_publishes_total{outcome=\"accepted\"} 1",
                             "quillmeter_publishes_total{outcome=\"retry\"} 1",
                             "quillmeter_publishes_total{outcome=\"older\"} 1",
                             "quillmeter_publishes_total{outcome=\"conflict\"} 1",
                             "quillmeter_requests_total{route=\"publish\",status=\"409\"} 2"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
    }
}

TEST_F(PublishTest, TheBindingIsAskedOfGitHubAtMostDailyAndThenConditionally) {
    ASSERT_EQ(post(body(published())).status, 200);
    EXPECT_EQ(githubCalls(), 1u);

    device.sign({test::DeviceData::record("msg_5", "Thu, 17 Dec 2026 10:00:00 GMT", "m", 1, 1)});
    now += 23 * 3600;
    ASSERT_EQ(post(body(published())).status, 200);
    EXPECT_EQ(githubCalls(), 1u);  // within the day: not asked again

    device.sign({test::DeviceData::record("msg_6", "Thu, 17 Dec 2026 11:00:00 GMT", "m", 1, 1)});
    now += 2 * 3600;
    ASSERT_EQ(post(body(published())).status, 200);
    ASSERT_EQ(githubCalls(), 2u);
    EXPECT_EQ(github->received()[1].header("if-none-match").value_or(""), "\"etag-1\"");

    // A day later GitHub finds the gist changed hands: refused.
    device.sign({test::DeviceData::record("msg_7", "Thu, 17 Dec 2026 12:00:00 GMT", "m", 1, 1)});
    now += 25 * 3600;
    gist.owner = "mallory";
    gist.etag = "\"etag-2\"";
    EXPECT_EQ(post(body(published())).status, 403);
    EXPECT_NE(
        app->metrics().text().find("quillmeter_github_requests_total{outcome=\"not_modified\"} 1"),
        std::string::npos);
}

}  // namespace
}  // namespace quillmeter
