// A running build finds a newer one on the publishing server, installs it in place of its own
// bundle, quits in order and starts the new build, which takes over counting. The program is
// the build that trusts the test update key; the server is a local fake on port 443 inside
// the test's private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "e2e/ProgramFixture.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "session/RunningInstances.h"
#include "support/Program.h"
#include "support/Sandbox.h"
#include "support/SandboxedTests.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"
#include "update/UpdateFixtures.h"
#include "update/Updater.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;
using test::TestUpstream;
using Response = TestUpstream::Response;

// Lays out a bundle of the test-key build at `root` with build number `build`.
void layOut(const fs::path& root, const std::string& build, const test::TestCA& ca) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "share/quillmeter");
    fs::copy_file(fs::path(QUILLMETER_TEST_BUNDLE) / "tests/quillmeter_test_update_key",
                  root / "bin/quillmeter", fs::copy_options::overwrite_existing);
    const Settings settings = Settings::compiled(fs::path());
    (void)Files::replace(root / "share/quillmeter/Info.json",
                         R"({"CFBundleIdentifier":")" + settings.bundleId +
                             R"(","CFBundleShortVersionString":")" + settings.version +
                             R"(","CFBundleVersion":")" + build + "\"}");
    ca.writeAnchors(root / "share/quillmeter");
}

class SelfUpdateTest : public test::ProgramFixture {
  protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        if (IsSkipped()) return;
        trustTestCA();
        agentsToCount();
    }

    void TearDown() override {
        // The relaunched build is not a child of the test: end it by its bundle.
        for (const auto& other :
             RunningInstances::others(Settings::compiled(fs::path()).bundleId, ::getpid())) {
            RunningInstances::terminate(other.pid);
        }
        test::eventually([] {
            return RunningInstances::others(Settings::compiled(fs::path()).bundleId, ::getpid())
                .empty();
        });
    }
};

TEST_F(SelfUpdateTest, ANewerBuildIsInstalledInPlaceAndTakesOver) {
    // Build 2, signed with the test key, on offer.
    const fs::path next = dir_ / "next";
    layOut(next, "2", ca_);
    test::signBundle(next, test::testKeyPEM());
    test::zipBundle(next, dir_ / "update.zip");
    auto digest = Crypto::sha256File(dir_ / "update.zip");
    const std::string sha = Crypto::hex(
        std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
    const std::string zip = test::slurp(dir_ / "update.zip");
    const Settings settings = Settings::compiled(fs::path());
    TestUpstream server(ca_, {settings.publishHost}, 443);
    server.respond([&](const TestUpstream::Request& r) {
        if (r.target == "/_app/latest.json") {
            return Response::json(R"({"build":2,"url":"https://)" + settings.publishHost +
                                  R"(/_app/quillmeter-2.zip","sha256":")" + sha + "\"}");
        }
        if (r.target == "/_app/quillmeter-2.zip") {
            Response body;
            body.body = {zip};
            return body;
        }
        return Response::json("{}", 404);
    });

    // Build 1 runs from its bundle.
    // (Laid out before Program, which then keeps this executable and only copies the built
    // Info.json, of build 1 too, over ours.)
    const fs::path bundle = dir_ / "app/quillmeter";
    layOut(bundle, "1", ca_);
    test::Program running(bundle);
    // As a release is: every file of the bundle listed in its signed MANIFEST.
    test::signBundle(bundle, test::testKeyPEM());
    ASSERT_TRUE(running.start({"--headless"}, environment()));

    // It installs build 2 and quits in order: both agents have their own files back.
    ASSERT_EQ(running.wait(std::chrono::seconds(60)), 0) << running.output();
    EXPECT_EQ(dir_.read("home/.claude/settings.json"), kClaudeSettings);
    EXPECT_EQ(dir_.read("home/.codex/config.toml"), kCodexConfig);
    EXPECT_EQ(Updater::currentBuild(Bundle(bundle)), 2);
    EXPECT_TRUE(Updater::verify(bundle, [&] {
        Settings s = settings;
        s.updateKey = test::testPublicKey();
        return s;
    }()));
    // Nothing is left beside the bundle but the test's own record of the program's output.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "app"), fs::directory_iterator()), 2);

    // Build 2 starts from the same place and points both agents here again.
    ASSERT_TRUE(test::eventually([&] { return agentsPointHere() && relayAnswers(); },
                                 std::chrono::seconds(30)));
    const auto instances = RunningInstances::others(settings.bundleId, ::getpid());
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0].bundle, bundle);
}

}  // namespace
}  // namespace quillmeter
