// The self-update's driver with a fake host: the notes it reports, the wait for a quiet relay
// before the install, and its end when it goes away, against a local fake of the server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "UpdaterFixture.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "support/Program.h"
#include "update/SelfUpdate.h"

namespace quillmeter {
namespace {

class SelfUpdateTest : public UpdaterTest {
  protected:
    void TearDown() override {
        main_.sync([&] { update_.reset(); });
    }

    void make(SelfUpdate::QuietWait wait = {}) {
        SelfUpdate::Host host;
        host.quiet = [this] { return quiet_.load(); };
        host.quit = [this] { ++quits_; };
        host.note = [this](std::optional<std::string> note) {
            std::lock_guard lock(notesMutex_);
            notes_.push_back(std::move(note));
        };
        main_.sync([&] { update_ = std::make_unique<SelfUpdate>(main_, context_, host, wait); });
    }

    // Starts an attempt; `ended_` counts those that ended without an install.
    void attempt() {
        main_.sync([&] { update_->attempt([this] { ++ended_; }); });
    }

    std::optional<std::string> lastNote() {
        std::lock_guard lock(notesMutex_);
        return notes_.empty() ? std::optional<std::string>("(none yet)") : notes_.back();
    }

    SerialQueue main_{"main"};
    std::atomic<bool> quiet_{true};
    std::atomic<int> quits_{0};
    std::atomic<int> ended_{0};
    std::mutex notesMutex_;
    std::vector<std::optional<std::string>> notes_;
    std::unique_ptr<SelfUpdate> update_;
};

TEST_F(SelfUpdateTest, AnAttemptThatDoesNotInstallReportsThroughTheNoteAndTheLog) {
    struct Case {
        const char* name;
        std::function<void()> offer;
        std::optional<std::string> note;
        std::string logged;  // the start of the one line logged; empty: none
    };
    WebClient::Options offline;
    offline.connectTo = {kHost + ":443:127.0.0.1:1"};
    WebClient closed(offline);
    const std::vector<Case> cases = {
        {"nothing newer", [&] { publish("7"); }, std::nullopt, ""},
        {"offline", [&] { context_.web = &closed; }, std::nullopt, "quillmeter update: "},
        {"no update key", [&] { context_.settings.updateKey.clear(); },
         std::string(Updater::noKeyFailure),
         "quillmeter update: " + std::string(Updater::noKeyFailure)},
        {"checksum", [&] { publish("8", {}, std::string(64, 'a')); },
         std::string(SelfUpdate::failedNote),
         "quillmeter update: update download doesn't match its checksum"},
        // Last: the bundle stays a packaged one.
        {"installed by a package",
         [&] {
             publish("8");
             ASSERT_TRUE(Files::replace(
                 running() / "share/quillmeter/Info.json",
                 R"({"CFBundleIdentifier":"org.quillmeter.Quillmeter","CFBundleVersion":"7",)"
                 R"("QuillmeterInstalledBy":"package"})"));
         },
         std::string(Updater::packageManaged),
         "quillmeter update: " + std::string(Updater::packageManaged)},
    };
    for (const auto& c : cases) {
        c.offer();
        std::mutex mutex;
        std::vector<std::string> logged;
        Log::Capture capture([&](std::string_view line) {
            std::lock_guard lock(mutex);
            logged.emplace_back(line);
        });
        make();
        ended_ = 0;
        attempt();
        ASSERT_TRUE(test::eventually([&] { return ended_ == 1; }, std::chrono::seconds(30)))
            << c.name;
        EXPECT_EQ(lastNote(), c.note) << c.name;
        std::lock_guard lock(mutex);
        EXPECT_EQ(logged.size(), c.logged.empty() ? 0u : 1u) << c.name;
        if (!c.logged.empty() && !logged.empty()) {
            EXPECT_EQ(logged[0].rfind(c.logged, 0), 0u) << logged[0];
        }
        EXPECT_EQ(quits_, 0) << c.name;
        main_.sync([&] { update_.reset(); });
        context_.web = &*web_;
        context_.settings.updateKey = test::testPublicKey();
    }
}

// Agent traffic in flight holds the install until the relay is quiet, though only so long.
TEST_F(SelfUpdateTest, TheInstallWaitsForAQuietRelayThenQuits) {
    for (const int steps : {1000, 3}) {
        test::makeBundle(running(), "7");
        publish("8");
        quiet_ = false;
        quits_ = 0;
        make({steps, std::chrono::milliseconds(20)});
        attempt();
        ASSERT_TRUE(test::eventually([&] { return lastNote() == "updating to build 8"; }))
            << *lastNote();
        if (steps == 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(quits_, 0);
            EXPECT_EQ(Updater::currentBuild(Bundle(running())), 7);
            quiet_ = true;
        }
        EXPECT_TRUE(test::eventually([&] { return quits_ == 1; })) << steps;
        EXPECT_EQ(Updater::currentBuild(Bundle(running())), 8) << steps;
        // After an install the program is quitting: the attempt does not end as a failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(ended_, 0);
        main_.sync([&] { update_.reset(); });
    }
}

// The updater going away ends a wait for a quiet relay: nothing installs afterwards.
TEST_F(SelfUpdateTest, GoingAwayEndsTheWaitAndInstallsNothing) {
    publish("8");
    quiet_ = false;
    make({1000, std::chrono::milliseconds(20)});
    attempt();
    ASSERT_TRUE(test::eventually([&] { return lastNote() == "updating to build 8"; }));
    main_.sync([&] { update_.reset(); });
    quiet_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(quits_, 0);
    EXPECT_EQ(Updater::currentBuild(Bundle(running())), 7);
    EXPECT_EQ(ended_, 0);
}

}  // namespace
}  // namespace quillmeter
