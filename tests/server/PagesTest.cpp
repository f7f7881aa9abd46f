#include <gtest/gtest.h>
#include <unistd.h>

#include "ServerFixture.h"
#include "ledger/Generations.h"
#include "ledger/Verification.h"
#include "server/HTML.h"
#include "server/Pages.h"
#include "server/ReleaseFiles.h"

namespace quillmeter {
namespace {

class PagesTest : public test::ServerFixture {};

std::string header(const ServerResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return {};
}

TEST_F(PagesTest, ThePagesShowWhatWasPublishedWithEveryOutsideTextEscaped) {
    // Today is the device's last day of use, 2026-12-16.
    now = 1'797'379'200 + 3600;
    ASSERT_EQ(Pages::day(now), "2026-12-16");
    ASSERT_EQ(post(body(published())).status, 200);
    std::string html(get("/octocat").bytes());
    EXPECT_NE(html.find("<td>2026-12-15</td><td>gpt-5-codex</td>"), std::string::npos);
    // Today's total: the records of the 16th, 10+20+300+40 and 7+8+9+10.
    EXPECT_NE(html.find("<small>today</small>404</div>"), std::string::npos);
    EXPECT_NE(html.find("<small>all time</small>58&#8201;864</div>"), std::string::npos);

    // A summary whose model names are markup: anyone can make a key and sign what it likes,
    // so nothing a summary says is trusted to be plain text.
    Summary hostile;
    hostile.records = 2;
    hostile.days["2026-12-16"]["<script>alert(1)</script>"] = {1000, 0, 0, 0};
    hostile.days["2026-12-16"]["\"quoted' & ../..\""] = {1, 2, 3, 4};
    ASSERT_EQ(post(body(signedWithDeviceKey(*hostile.encoded(), 4000))).status, 200);

    html = get("/octocat").bytes();
    for (const std::string& part :
         {std::string("<h1>octocat</h1>"), std::string("<svg id=\"chart\""),
          std::string("<table id=\"days\">"), std::string("&lt;script&gt;alert(1)&lt;/script&gt;"),
          std::string("&quot;quoted&#39; &amp; ../..&quot;"), keyId.substr(0, 20),
          std::string("<td>software key</td>"), std::string("quillmeter verify octocat.json")}) {
        EXPECT_NE(html.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("\"quoted"), std::string::npos);
    EXPECT_NE(html.find("<small>today</small>1&#8201;010</div>"), std::string::npos);

    ServerResponse page = get("/OctoCat");  // logins ignore case
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(header(page, "Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);

    // The summaries exactly as published, each verifying on its own.
    ServerResponse json = get("/octocat.json");
    EXPECT_EQ(json.contentType, "application/json");
    auto doc = JSON::parse(json.bytes());
    ASSERT_TRUE(doc && doc->is_array() && doc->size() == 1u) << json.bytes();
    Verification::Input in;
    in.summary = SignedSummary::fromJSON((*doc)[0]["published"]);
    EXPECT_TRUE(Verification::run(in, test::kAppId, "quillmeter-attest:").ok());
    EXPECT_EQ(*store->bodies("octocat"), std::vector<std::string>{*JSON::compact((*doc)[0])});

    ServerResponse badge = get("/octocat/badge.svg");
    EXPECT_EQ(badge.contentType, "image/svg+xml");
    EXPECT_NE(badge.bytes().find(">1.0k this month<"), std::string::npos) << badge.bytes();

    const std::string index(get("/").bytes());
    EXPECT_NE(index.find("<a href=\"https://usage.example.org/octocat\">octocat</a>"),
              std::string::npos)
        << index;

    // Nothing there, or not a login at all: the 404 page.
    for (const char* path : {"/hubot", "/<script>", "/a/b", "/..", "/hubot.json"}) {
        ServerResponse missing = get(path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.bytes().find("<script>"), std::string::npos) << path;
    }
    EXPECT_NE(get("/hubot/badge.svg").bytes().find(">0 this month<"), std::string::npos);
}

// A login's device that takes a new key (a move to the TPM, a cleared TPM) publishes as a new
// device: accepted beside the earlier one, whose days are not counted again, and the page
// lists the earlier device as such.
TEST_F(PagesTest, ANewKeyOfALoginIsItsNewDeviceAndTheEarlierOneIsListed) {
    now = 1'797'379'200 + 3600;
    ASSERT_EQ(post(body(published())).status, 200);
    const std::string earlierKey = keyId;

    now += 86'400;
    ASSERT_TRUE(Generations::close(device.data()).ok());
    device.sign({test::DeviceData::record("msg_new", "Thu, 17 Dec 2026 08:00:00 GMT", "gpt-5-codex",
                                          5, 6)});
    {
        std::lock_guard lock(mutex);
        keyId = device.read("key-id");
        gistId = "4567ef89";
        gist.content = keyId + "\n";
    }
    ASSERT_NE(keyId, earlierKey);
    auto accepted = post(body(published()));
    ASSERT_EQ(accepted.status, 200) << accepted.body;

    auto devices = store->devices("octocat");
    ASSERT_TRUE(devices && devices->size() == 2u);
    std::string html = get("/octocat").body;
    EXPECT_NE(html.find("2 devices"), std::string::npos);
    EXPECT_NE(html.find("<code>" + HTML::escape(earlierKey) +
                        "</code> <small class=\"earlier\">earlier device</small>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<code>" + HTML::escape(keyId) + "</code></td>"), std::string::npos);
    // All time: the earlier device's 58 864 tokens once, and the new one's 11.
    EXPECT_NE(html.find("<small>all time</small>58&#8201;875</div>"), std::string::npos) << html;
}

TEST(PagesUnitTest, CountsAndEscapes) {
    EXPECT_EQ(Pages::shortCount(987), "987");
    EXPECT_EQ(Pages::shortCount(4'500), "4.5k");
    EXPECT_EQ(Pages::shortCount(12'345'678), "12.3M");
    EXPECT_EQ(Pages::shortCount(250'000'000), "250M");
    EXPECT_EQ(Pages::shortCount(1'200'000'000), "1.2B");
    const std::pair<std::int64_t, const char*> days[] = {
        {0, "1970-01-01"},
        {-1, "1969-12-31"},
        {951'782'400, "2000-02-29"},
        {951'868'799, "2000-02-29"},
        {1'797'379'200, "2026-12-16"},
        {4'107'542'400, "2100-03-01"},
    };
    for (auto [seconds, day] : days) EXPECT_EQ(Pages::day(seconds), day) << seconds;
    EXPECT_EQ(Pages::day(1'797'379'200, -89), "2026-09-18");
    EXPECT_EQ(HTML::escape("<a href=\"x\">'&'</a>\x01\xff"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;\xef\xbf\xbd");
}

class ReleaseFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        releases.write("latest.json", R"({"build":2})");
        releases.write("CHANGELOG.txt", "0123456789");
        releases.write("quillmeter-2.zip", "PK zip bytes");
        releases.write(".hidden.zip", "hidden");
        releases.write("notes.md", "notes");
        std::filesystem::create_directory(releases / "folder.zip");
        outside.write("secret.zip", "secret");
        std::filesystem::create_symlink(outside / "secret.zip", releases / "link.zip");
    }

    ServerResponse serve(const std::string& name,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
        ServerRequest r;
        r.method = "GET";
        r.headers = std::move(headers);
        return files.serve(name, r);
    }

    static std::string bytes(const ServerResponse& r) {
        std::string out(r.length, '\0');
        if (r.fd >= 0 && r.length > 0) {
            EXPECT_EQ(::pread(r.fd, out.data(), r.length, static_cast<off_t>(r.offset)),
                      static_cast<ssize_t>(r.length));
        }
        return out;
    }

    test::TempDir releases;
    test::TempDir outside;
    ReleaseFiles files{releases.path()};
};

TEST_F(ReleaseFilesTest, OnlyTheUpdateFilesOfTheFolderAreServed) {
    struct Case {
        const char* name;
        int status;
        const char* type;
        const char* body;
    };
    const Case cases[] = {
        {"latest.json", 200, "application/json", R"({"build":2})"},
        {"CHANGELOG.txt", 200, "text/plain; charset=utf-8", "0123456789"},
        {"quillmeter-2.zip", 200, "application/zip", "PK zip bytes"},
        {"../", 404, nullptr, nullptr},
        {"", 404, nullptr, nullptr},
        {".hidden.zip", 404, nullptr, nullptr},
        {"notes.md", 404, nullptr, nullptr},
        {"folder.zip", 404, nullptr, nullptr},
        {"link.zip", 404, nullptr, nullptr},
        {"../secret.zip", 404, nullptr, nullptr},
        {"missing.zip", 404, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerResponse r = serve(c.name);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 200) continue;
        EXPECT_EQ(r.contentType, c.type);
        EXPECT_EQ(bytes(r), c.body);
        EXPECT_FALSE(header(r, "ETag").empty());
    }
}

TEST_F(ReleaseFilesTest, ETagsAndRanges) {
    const std::string tag = header(serve("CHANGELOG.txt"), "ETag");
    EXPECT_EQ(serve("CHANGELOG.txt", {{"If-None-Match", tag}}).status, 304);
    EXPECT_EQ(serve("CHANGELOG.txt", {{"If-None-Match", "\"other\""}}).status, 200);

    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    };
    const Case cases[] = {
        {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=-50", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=-0", 416, "", "bytes */10"},
        {"bytes=5-2", 200, "0123456789", ""},  // not valid: the whole file
        {"bytes=0-1,4-5", 200, "0123456789", ""},
        {"items=0-1", 200, "0123456789", ""},
        {"bytes=x-1", 200, "0123456789", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        ServerResponse r = serve("CHANGELOG.txt", {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status);
        if (c.status != 416) {
            EXPECT_EQ(bytes(r), c.body);
        }
        EXPECT_EQ(header(r, "Content-Range"), c.contentRange);
    }
}

}  // namespace
}  // namespace quillmeter
