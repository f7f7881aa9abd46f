// Staging and installing updates against a local HTTPS fake of the publishing server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "UpdaterFixture.h"
#include "platform/Log.h"
#include "support/Program.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestUpstream.h"
#include "update/Update.h"
#include "update/Updater.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;
using test::TestUpstream;
using testing::HasSubstr;
using Response = TestUpstream::Response;
TEST_F(UpdaterTest, StagesAVerifiedNewerBuild) {
    publish("8");
    auto staged = Updater::stage(context_);
    ASSERT_TRUE(staged) << staged.error().description;
    ASSERT_TRUE(*staged);
    EXPECT_EQ((*staged)->build, 8);
    EXPECT_EQ((*staged)->application.filename(), "quillmeter");
    EXPECT_THAT((*staged)->application.parent_path().filename().string(),
                testing::StartsWith("quillmeter-update-"));
    EXPECT_EQ(test::modeOf((*staged)->application.parent_path()), 0700u);
    // The download is gone; only the staging folder remains.
    EXPECT_EQ(temporaryEntries().size(), 1u);
    EXPECT_TRUE(Updater::verify((*staged)->application, context_.settings));
}

TEST_F(UpdaterTest, TheReleaseScriptMakesAnUpdateThatStages) {
    const fs::path source = dir_ / "source";
    test::makeBundle(source, "8");
    std::string output;
    ASSERT_EQ(test::run({std::string(QUILLMETER_SOURCE_DIR) + "/scripts/release", source.string(),
                         (test::kKeyDir / "test-update-key.pem").string(), "--host", kHost, "--out",
                         (dir_ / "out").string()},
                        output),
              0)
        << output;
    {
        std::lock_guard lock(mutex_);
        zipBytes_ = test::slurp(dir_ / "out/quillmeter-8.zip");
        latest_ = Response::json(test::slurp(dir_ / "out/latest.json"));
    }
    EXPECT_TRUE(BundleManifest::check(source, *Crypto::fromBase64(test::testPublicKey())));
    auto staged = Updater::stage(context_);
    ASSERT_TRUE(staged) << staged.error().description;
    ASSERT_TRUE(*staged);
    EXPECT_EQ((*staged)->build, 8);
}

TEST_F(UpdaterTest, AnUpperCaseChecksumMatches) {
    publish("8");
    std::string upper = hexOf(dir_ / "update.zip");
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    publish("8", {}, upper);
    auto staged = Updater::stage(context_);
    ASSERT_TRUE(staged) << staged.error().description;
    EXPECT_TRUE(*staged);
}

TEST_F(UpdaterTest, NothingNewerMeansNoDownload) {
    publish("7");
    auto staged = Updater::stage(context_);
    ASSERT_TRUE(staged);
    EXPECT_FALSE(*staged);
    latest_ = Response::json("not found", 404);
    staged = Updater::stage(context_);
    ASSERT_TRUE(staged);
    EXPECT_FALSE(*staged);
    for (const auto& request : server_.received()) EXPECT_EQ(request.target, "/_app/latest.json");
    EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(UpdaterTest, RefusedUpdatesFailWithTheirText) {
    const std::string otherKey = [] {
        auto key = Crypto::privateKeyFromPEM(
            "-----BEGIN PRIVATE KEY-----\n"
            "MC4CAQAwBQYDK2VwBCIEIGvx0Tx7Uv6a0bKNlnSm1vFSOQmQh2gS1cmA3iWZ7yHZ\n"
            "-----END PRIVATE KEY-----\n");
        return *Crypto::privateKeyPEM(key->get());
    }();
    struct Case {
        std::string what;
        std::string build;
        std::function<void(const fs::path&)> prepare;
        std::string_view failure;
    };
    const std::vector<Case> cases = {
        {"signed with another key", "8", [&](const fs::path& b) { test::signBundle(b, otherKey); },
         Updater::signatureFailure},
        {"a file changed after signing", "8",
         [](const fs::path& b) {
             (void)Files::replace(b / "bin/quillmeter", "#!/bin/sh\nevil\n", 0755);
         },
         Updater::signatureFailure},
        {"a file added after signing", "8",
         [](const fs::path& b) { (void)Files::replace(b / "share/quillmeter/extra", "x"); },
         Updater::signatureFailure},
        {"a file removed after signing", "8",
         [](const fs::path& b) { fs::remove(b / "share/quillmeter/Info.json"); },
         Updater::signatureFailure},
        {"no signature", "8",
         [](const fs::path& b) { fs::remove(b / BundleManifest::signatureFile); },
         Updater::signatureFailure},
        {"another bundle identifier", "8",
         [](const fs::path& b) {
             test::makeBundle(b, "8", "#!/bin/sh\n", "org.example.Other");
             test::signBundle(b, test::testKeyPEM());
         },
         Updater::signatureFailure},
        {"a manifest build newer than the bundle's", "9",
         [](const fs::path& b) {
             test::makeBundle(b, "7");
             test::signBundle(b, test::testKeyPEM());
         },
         Updater::notNewerFailure},
    };
    for (const auto& c : cases) {
        publish(c.build, c.prepare);
        auto staged = Updater::stage(context_);
        ASSERT_FALSE(staged) << c.what;
        EXPECT_EQ(staged.error().description, c.failure) << c.what;
        EXPECT_FALSE(Update::isTransient(staged.error())) << c.what;
        // Nothing of the attempt is left: neither the download nor the staging folder.
        EXPECT_TRUE(temporaryEntries().empty()) << c.what;
    }
    EXPECT_EQ(test::slurp(running() / "share/quillmeter/Info.json").find("\"8\""),
              std::string::npos);
}

TEST_F(UpdaterTest, AChecksumMismatchFailsAndLeavesNothing) {
    publish("8", {}, std::string(64, '0'));
    auto staged = Updater::stage(context_);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().description, Updater::checksumFailure);
    EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(UpdaterTest, AnArchiveThatDoesNotUnpackLeavesNoStagingFolder) {
    // A zip whose entry claims more bytes than it holds: unpacking fails part way.
    test::writeZip(dir_ / "update.zip",
                   {{"quillmeter/share/quillmeter/Info.json", "{}"},
                    {"quillmeter/bin/quillmeter", "abc", AE_IFREG, 0755, 1 << 20}});
    {
        std::lock_guard lock(mutex_);
        zipBytes_ = test::slurp(dir_ / "update.zip");
        latest_ = Response::json(
            R"({"build":8,"url":"https://quillmeter.invalid/_app/update.zip","sha256":")" +
            hexOf(dir_ / "update.zip") + "\"}");
    }
    auto staged = Updater::stage(context_);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(temporaryEntries().empty());
}

// A build without a usable update signing key never asks the server anything.
TEST_F(UpdaterTest, WithoutAUsableKeyNothingIsChecked) {
    publish("8");
    const struct {
        std::string key;
        std::string_view failure;
    } cases[] = {
        {"", Updater::noKeyFailure},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", Updater::badKeyFailure},  // small order
        {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
         Updater::badKeyFailure},  // the neutral point
        {"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", Updater::badKeyFailure},  // no point
        {"not base64", Updater::badKeyFailure},
    };
    for (const auto& c : cases) {
        context_.settings.updateKey = c.key;
        EXPECT_EQ(Updater::keyProblem(context_.settings), c.failure) << c.key;
        auto staged = Updater::stage(context_);
        ASSERT_FALSE(staged) << c.key;
        EXPECT_EQ(staged.error().description, c.failure) << c.key;
    }
    EXPECT_TRUE(server_.received().empty());
    context_.settings.updateKey = test::testPublicKey();
    EXPECT_EQ(Updater::keyProblem(context_.settings), std::nullopt);
}

TEST_F(UpdaterTest, OfflineIsATransientFailure) {
    WebClient::Options options;
    options.connectTo.push_back(kHost + ":443:127.0.0.1:1");
    WebClient offline(options);
    context_.web = &offline;
    auto staged = Updater::stage(context_);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(Update::isTransient(staged.error())) << staged.error().description;
}

TEST_F(UpdaterTest, APackagedBundleNeitherChecksNorIsReplaced) {
    EXPECT_EQ(Updater::unavailable(Bundle(running())), std::nullopt) << "an unpacked bundle";
    publish("8");
    auto staged = Updater::stage(context_);
    ASSERT_TRUE(staged && *staged);
    const fs::path stagedBundle = (*staged)->application;

    // The Info.json a package installs says who owns the files.
    const fs::path info = running() / "share/quillmeter/Info.json";
    const std::string packaged =
        R"({"CFBundleIdentifier":"org.quillmeter.Quillmeter","CFBundleShortVersionString":"1.0",)"
        R"("CFBundleVersion":"7","QuillmeterInstalledBy":"package"})";
    ASSERT_TRUE(Files::replace(info, packaged));
    EXPECT_EQ(Updater::unavailable(Bundle(running())), std::string(Updater::packageManaged));

    const size_t requests = server_.received().size();
    staged = Updater::stage(context_);
    ASSERT_TRUE(staged);
    EXPECT_FALSE(*staged);
    EXPECT_EQ(server_.received().size(), requests) << "nothing is fetched";

    bool terminated = false;
    auto installed = Updater::install(stagedBundle, running(), [&] { terminated = true; });
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().description, Updater::packageManaged);
    EXPECT_FALSE(terminated);
    EXPECT_EQ(test::slurp(info), packaged);
}

TEST_F(UpdaterTest, InstallSwapsTheBundleRelaunchesItAndQuits) {
    publish("8");
    auto staged = Updater::stage(context_);
    ASSERT_TRUE(staged && *staged);
    const fs::path marker = dir_ / "marker";
    ::setenv("QUILLMETER_TEST_MARKER", marker.c_str(), 1);
    bool terminated = false;
    const auto started = std::chrono::steady_clock::now();
    auto installed =
        Updater::install((*staged)->application, running(), [&] { terminated = true; });
    ASSERT_TRUE(installed) << installed.error().description;
    EXPECT_TRUE(terminated);
    EXPECT_EQ(Updater::currentBuild(Bundle(running())), 8);
    EXPECT_TRUE(Updater::verify(running(), context_.settings));
    // Nothing left beside the bundle, and the staging folder is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "app"), fs::directory_iterator()), 1);
    EXPECT_TRUE(temporaryEntries().empty());
    // The new build is started from the same path two seconds later.
    ASSERT_TRUE(
        test::eventually([&] { return !test::slurp(marker).empty(); }, std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(test::slurp(marker), "new " + (running() / "bin/quillmeter").string() + "\n");
}

TEST_F(UpdaterTest, ABundleFolderThatCannotBeWrittenStaysWhole) {
    publish("8");
    auto staged = Updater::stage(context_);
    ASSERT_TRUE(staged && *staged);
    const std::string before = test::slurp(running() / "share/quillmeter/Info.json");
    fs::permissions(dir_ / "app", fs::perms(0555));
    // Root writes anywhere: the install runs in a child as an ordinary user, who owns the
    // test's files as the user owns the program's.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        }
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        auto result = Updater::install((*staged)->application, running(), [] { ::_exit(3); });
        ::_exit(result ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::permissions(dir_ / "app", fs::perms(0755));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(test::slurp(running() / "share/quillmeter/Info.json"), before);
    EXPECT_TRUE(fs::is_regular_file(running() / "bin/quillmeter"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "app"), fs::directory_iterator()), 1);
    // The staged bundle does not stay behind to be staged again at the next attempt.
    EXPECT_TRUE(temporaryEntries().empty());
}

// The program put in a folder it shares with other things (~/.local: bin/quillmeter beside
// other tools, share/quillmeter beside other programs' data), or run from a build tree: an
// update is refused, and nothing there is touched.
TEST_F(UpdaterTest, ABundleFolderHoldingOtherFilesIsNotReplaced) {
    const struct {
        std::string what;
        std::function<void(const fs::path&)> add;
    } cases[] = {
        {"another tool in bin",
         [](const fs::path& b) { (void)Files::replace(b / "bin/other-tool", "tool", 0755); }},
        {"another program's data",
         [](const fs::path& b) {
             fs::create_directories(b / "share/Quillmeter");
             (void)Files::replace(b / "share/Quillmeter/ledger.jsonl", "{}\n");
         }},
        {"an empty folder", [](const fs::path& b) { fs::create_directories(b / "share/fonts"); }},
        {"a link", [](const fs::path& b) { fs::create_symlink("/etc", b / "lib"); }},
        {"no MANIFEST (a build tree)",
         [](const fs::path& b) {
             fs::remove(b / BundleManifest::file);
             (void)Files::replace(b / "CMakeCache.txt", "cache");
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(running());
        test::makeBundle(running(), "7");
        test::signBundle(running(), test::testKeyPEM());
        c.add(running());
        const auto before = BundleManifest::of(running());
        publish("8");
        auto staged = Updater::stage(context_);
        ASSERT_TRUE(staged && *staged) << c.what;
        bool terminated = false;
        auto installed =
            Updater::install((*staged)->application, running(), [&] { terminated = true; });
        ASSERT_FALSE(installed) << c.what;
        EXPECT_THAT(installed.error().description, HasSubstr(running().string())) << c.what;
        EXPECT_FALSE(terminated) << c.what;
        EXPECT_EQ(Updater::currentBuild(Bundle(running())), 7) << c.what;
        if (before) {
            const auto after = BundleManifest::of(running());
            ASSERT_TRUE(after) << c.what;
            EXPECT_EQ(*after, *before) << c.what;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "app"), fs::directory_iterator()), 1)
            << c.what;
        EXPECT_TRUE(temporaryEntries().empty()) << c.what;
    }
}

// What an interrupted install left beside the bundle goes at the next start, as far as it is
// the program's own.
TEST_F(UpdaterTest, LeftoversOfAnInterruptedInstallAreCleared) {
    const fs::path app = dir_ / "app";
    auto leftover = [&](const std::string& name) {
        test::makeBundle(app / name, "6");
        test::signBundle(app / name, test::testKeyPEM());
        return app / name;
    };
    leftover(".quillmeter.update-1");
    const fs::path old = leftover(".quillmeter.old-2");
    (void)Files::replace(old / "share/notes.txt", "the user's");
    fs::create_directories(app / ".quillmeter.update-3");
    (void)Files::replace(app / ".quillmeter.update-3/unlisted", "x");  // no MANIFEST
    leftover(".other.update-4");                                       // another bundle's
    fs::create_directory_symlink(dir_ / "source", app / ".quillmeter.update-5");
    test::makeBundle(dir_ / "source", "6");
    test::signBundle(dir_ / "source", test::testKeyPEM());

    Updater::removeLeftovers(running());

    std::set<std::string> remaining;
    for (const auto& entry : fs::recursive_directory_iterator(app)) {
        if (!entry.path().string().starts_with(running().string())) {
            remaining.insert(entry.path().lexically_relative(app).generic_string());
        }
    }
    EXPECT_EQ(
        remaining,
        (std::set<std::string>{
            ".quillmeter.old-2", ".quillmeter.old-2/share", ".quillmeter.old-2/share/notes.txt",
            ".quillmeter.update-3", ".quillmeter.update-3/unlisted", ".other.update-4",
            ".other.update-4/bin", ".other.update-4/bin/quillmeter", ".other.update-4/share",
            ".other.update-4/share/quillmeter", ".other.update-4/share/quillmeter/Info.json",
            ".other.update-4/share/quillmeter/MANIFEST",
            ".other.update-4/share/quillmeter/MANIFEST.sig", ".quillmeter.update-5"}));
    EXPECT_TRUE(BundleManifest::check(dir_ / "source", *Crypto::fromBase64(test::testPublicKey())));
    EXPECT_TRUE(Updater::verify(running(), context_.settings));
}

}  // namespace
}  // namespace quillmeter
