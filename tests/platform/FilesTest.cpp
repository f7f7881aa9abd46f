#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/Directories.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

using test::modeOf;

TEST(FilesTest, ReplaceWritesNewFileAndKeepsModeOfReplacedOne) {
    test::TempDir dir;
    auto fresh = dir / "fresh";
    ASSERT_TRUE(Files::replace(fresh, "one", 0600).ok());
    EXPECT_EQ(dir.read("fresh"), "one");
    EXPECT_EQ(modeOf(fresh), 0600u);

    auto existing = dir.write("settings.json", "old");
    chmod(existing.c_str(), 0640);
    ASSERT_TRUE(Files::replace(existing, "new").ok());
    EXPECT_EQ(dir.read("settings.json"), "new");
    EXPECT_EQ(modeOf(existing), 0640u);
    // Nothing but the two files is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(FilesTest, ReplaceFailsCleanlyWhenDirectoryIsMissingOrReadOnly) {
    test::TempDir dir;
    auto missing = Files::replace(dir / "no/such/file", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().description.find("no/such/file"), std::string::npos);

    if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    auto target = dir.write("ro/file", "keep");
    chmod((dir / "ro").c_str(), 0500);
    EXPECT_FALSE(Files::replace(target, "lost").ok());
    EXPECT_EQ(dir.read("ro/file"), "keep");
}

TEST(FilesTest, ReadAndReadLine) {
    test::TempDir dir;
    dir.write("id", "  abc\n\n");
    EXPECT_EQ(Files::readLine(dir / "id"), "abc");
    EXPECT_EQ(Files::readLine(dir / "missing"), std::nullopt);
    EXPECT_FALSE(Files::read(dir.path()).ok());  // a directory is not a file
    std::string big(200000, 'x');
    dir.write("big", big);
    EXPECT_EQ(*Files::read(dir / "big"), big);
}

// What is not a regular file is refused at once, by name: a FIFO without a writer would
// otherwise hold the reader for ever. A file larger than the bound, a sparse one of a terabyte
// included, is refused before anything is held.
TEST(FilesTest, ReadRefusesWhatIsNotARegularFileAndWhatIsTooLarge) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    const auto sparse = dir.write("sparse", "");
    ASSERT_EQ(::truncate(sparse.c_str(), std::int64_t{1} << 40), 0);
    dir.write("small", "12345");
    // A read that waits is a failure, not a hung suite.
    ::alarm(20);
    const struct {
        std::filesystem::path path;
        std::size_t limit;
        std::string failure;
    } cases[] = {
        {dir / "fifo", Files::defaultLimit, "not a regular file"},
        {dir / "folder", Files::defaultLimit, "not a regular file"},
        {"/dev/zero", Files::defaultLimit, "not a regular file"},
        {sparse, Files::defaultLimit, "larger than 1073741824 bytes"},
        {dir / "small", 4, "larger than 4 bytes"},
    };
    for (const auto& c : cases) {
        auto read = Files::read(c.path, c.limit);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().description, c.path.string() + ": " + c.failure);
    }
    ::alarm(0);
    EXPECT_EQ(Files::read(dir / "small", 5).value(), "12345");
}

TEST(FilesTest, CreateDirectoriesWithMode) {
    test::TempDir dir;
    auto deep = dir / "a/b/c";
    ASSERT_TRUE(Files::createDirectories(deep, 0700).ok());
    EXPECT_EQ(modeOf(deep), 0700u);
    ASSERT_TRUE(Files::createDirectories(deep, 0700).ok());
    dir.write("plain", "");
    EXPECT_FALSE(Files::createDirectories(dir / "plain/sub").ok());
}

TEST(DirectoriesTest, FollowsXDGVariablesAndIgnoresRelativeOnes) {
    auto env = [](std::map<std::string, std::string> vars) {
        return Directories::fromEnvironment(
            [vars = std::move(vars)](const char* name) -> const char* {
                auto it = vars.find(name);
                return it == vars.end() ? nullptr : it->second.c_str();
            });
    };
    auto plain = env({{"HOME", "/home/u"}});
    EXPECT_EQ(plain.data, "/home/u/.local/share/Quillmeter");
    EXPECT_EQ(plain.keyStore, "/home/u/.local/share/quillmeter-keys");
    EXPECT_EQ(plain.config, "/home/u/.config/quillmeter");
    auto xdg = env({{"HOME", "/home/u"},
                    {"XDG_DATA_HOME", "/d"},
                    {"XDG_CONFIG_HOME", "rel"},
                    {"XDG_RUNTIME_DIR", "/run/user/7"}});
    EXPECT_EQ(xdg.data, "/d/Quillmeter");
    EXPECT_EQ(xdg.config, "/home/u/.config/quillmeter");
    EXPECT_EQ(xdg.runtime, "/run/user/7");
}

TEST(SettingsTest, CompiledValuesAndAppIdentifier) {
    Settings s = Settings::compiled("/r");
    EXPECT_EQ(s.teamId.size(), 10u);
    EXPECT_EQ(s.attestationTag.size(), 18u);
    EXPECT_EQ(s.attestationTag.back(), ':');
    EXPECT_EQ(s.claudeHost, "api.anthropic.com");
    EXPECT_EQ(s.appIdentifier(), s.teamId + "." + s.bundleId);
    EXPECT_EQ(s.upstreamPort, 443);
}

}  // namespace
}  // namespace quillmeter
