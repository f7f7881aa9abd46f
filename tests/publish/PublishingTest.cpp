// The application's publishing workflow with recording reports: the hourly pass, the sign-in,
// and its end when it goes away, against local fakes of GitHub and the publishing server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "PublisherFixture.h"
#include "platform/SerialQueue.h"
#include "publish/Publishing.h"
#include "support/Program.h"

namespace quillmeter {
namespace {

using test::eventually;

class PublishingTest : public PublisherTest {
  protected:
    void TearDown() override {
        main_.sync([&] { publishing_.reset(); });
    }

    // What was reported, in order: "page <url>" / "page none", "published" / "failed <why>",
    // "code <code> <url>", "sign-in failed <why>".
    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    bool reported(const std::string& line) {
        const auto all = reports();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    void make() {
        Publishing::Reports reports;
        auto add = [this](std::string line) {
            std::lock_guard lock(mutex_);
            reports_.push_back(std::move(line));
        };
        reports.page = [add](const std::optional<std::string>& page) {
            add("page " + page.value_or("none"));
        };
        reports.published = [add](const Result<void>& outcome) {
            add(outcome ? "published" : "failed " + outcome.error().description);
        };
        reports.code = [add](const std::string& code, const std::string& url) {
            add("code " + code + " " + url);
        };
        reports.signInFailed = [add](const Error& error) {
            add("sign-in failed " + error.description);
        };
        main_.sync([&] {
            publishing_ =
                std::make_unique<Publishing>(main_, background_, context_, std::move(reports));
        });
    }

    // Starts the hourly loop with a short interval; every pass's follow-up is counted.
    void start() {
        main_.sync([&] {
            publishing_->start(std::chrono::milliseconds(100), [this](std::function<void()> done) {
                ++passes_;
                done();
            });
        });
    }

    std::size_t publishes() const { return received("/api/publish").size(); }

    SerialQueue main_{"main"};
    SerialQueue background_{"background"};
    std::mutex mutex_;
    std::vector<std::string> reports_;
    std::atomic<int> passes_{0};
    std::unique_ptr<Publishing> publishing_;
};

TEST_F(PublishingTest, NotConnectedAPassPublishesNothing) {
    make();
    start();
    ASSERT_TRUE(eventually([&] { return passes_ >= 3; }));
    EXPECT_EQ(publishes(), 0u);
    EXPECT_EQ(reports(), std::vector<std::string>{"page none"});
}

TEST_F(PublishingTest, APassPublishesOnlyWhenTheSummaryMovedOrTheLastPublishFailed) {
    connected();
    {
        std::lock_guard lock(fake_.mutex);
        fake_.published = Response::json(R"({"error":"try later"})");
    }
    make();
    start();
    ASSERT_TRUE(eventually([&] { return reported("failed try later"); }));
    EXPECT_EQ(reports().front(), "page https://quillmeter.invalid/octocat");
    // A failed publish is tried again on the next pass, though nothing changed.
    {
        std::lock_guard lock(fake_.mutex);
        fake_.published = Response::json(R"({"url":"https://quillmeter.invalid/octocat"})");
    }
    ASSERT_TRUE(eventually([&] { return reported("published"); }));
    // Unchanged since: the following passes skip the publish.
    const std::size_t once = publishes();
    const int passes = passes_;
    ASSERT_TRUE(eventually([&] { return passes_ >= passes + 3; }));
    EXPECT_EQ(publishes(), once);
    // A newer summary is published on the next pass.
    const auto summary = data_ / "summary.json";
    std::filesystem::last_write_time(
        summary, std::filesystem::last_write_time(summary) + std::chrono::seconds(5));
    EXPECT_TRUE(eventually([&] { return publishes() == once + 1; })) << publishes();
}

TEST_F(PublishingTest, ASignInReportsTheCodeThenThePageAndPublishes) {
    data_.write("key-id", "key-1");
    data_.write("summary.json", R"({"summary":"{\"v\":1}","assertion":"AAAA"})");
    make();
    main_.sync([&] { publishing_->connect(); });
    ASSERT_TRUE(eventually([&] { return reported("published"); })) << reports().back();
    EXPECT_EQ(reports(),
              (std::vector<std::string>{"code WDJB-MJHT https://github.com/login/device",
                                        "page https://quillmeter.invalid/octocat", "published"}));
    EXPECT_FALSE(publishing_->connecting());
    EXPECT_EQ(publishing_->page(), "https://quillmeter.invalid/octocat");

    // A sign-in that GitHub refuses says why, and connects nothing.
    {
        std::lock_guard lock(fake_.mutex);
        fake_.polls = {R"({"error":"access_denied"})"};
    }
    std::filesystem::remove(data_ / "github-login");
    main_.sync([&] { publishing_->connect(); });
    ASSERT_TRUE(eventually([&] { return reports().back().starts_with("sign-in failed "); }))
        << reports().back();
}

// A sign-in waits minutes for the user; the program going away ends it at once.
TEST_F(PublishingTest, GoingAwayEndsASignInWaitingForTheUser) {
    {
        std::lock_guard lock(fake_.mutex);
        fake_.polls.clear();  // GitHub waits for the user for ever
    }
    context_.sleep = nullptr;  // the real wait, which the cancellation ends
    make();
    main_.sync([&] { publishing_->connect(); });
    ASSERT_TRUE(eventually([&] { return !reports().empty(); }));
    EXPECT_TRUE(reports().front().starts_with("code WDJB-MJHT"));
    const auto before = std::chrono::steady_clock::now();
    main_.sync([&] { publishing_.reset(); });
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
}  // namespace quillmeter
