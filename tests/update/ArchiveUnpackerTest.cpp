#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UpdateFixtures.h"
#include "support/TempDir.h"
#include "update/ArchiveUnpacker.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;
using testing::HasSubstr;

class ArchiveUnpackerTest : public testing::Test {
  protected:
    // The archive and the staging folder live in "work"; "outside" stands for everything an
    // archive must not reach.
    ArchiveUnpackerTest() {
        fs::create_directories(dir_ / "work");
        fs::create_directories(dir_ / "outside");
    }

    Result<void> unpack(const std::vector<ZipEntry>& entries) {
        test::writeZip(zip(), entries);
        return ArchiveUnpacker::unpack(zip(), staging(), limits_);
    }
    fs::path zip() const { return dir_ / "work/update.zip"; }
    fs::path staging() const { return dir_ / "work/staging"; }
    // Everything below the temporary folder but the archive itself.
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto& item : fs::recursive_directory_iterator(dir_.path())) {
            if (item.path() != zip()) out.push_back(item.path().lexically_relative(dir_.path()));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir dir_;
    ArchiveUnpacker::Limits limits_;
};

TEST_F(ArchiveUnpackerTest, UnpacksFilesFoldersAndLinksThatStayInside) {
    ASSERT_TRUE(unpack({
        {"quillmeter/", "", AE_IFDIR, 0755},
        {"quillmeter/bin/quillmeter", "#!/bin/sh\n", AE_IFREG, 0775},
        {"./quillmeter/share/quillmeter/Info.json", "{}", AE_IFREG, 04666},
        {"quillmeter/share/empty/", "", AE_IFDIR, 0700},
        {"quillmeter/share/link", "quillmeter/Info.json", AE_IFLNK, 0777},
    }));
    EXPECT_EQ(test::modeOf(staging()), 0700u);
    EXPECT_EQ(test::slurp(staging() / "quillmeter/bin/quillmeter"), "#!/bin/sh\n");
    // Only the executable bits of a file's mode are kept: no set-user-ID, no world writing.
    EXPECT_EQ(test::modeOf(staging() / "quillmeter/bin/quillmeter") & 0111, 0111u);
    EXPECT_EQ(test::modeOf(staging() / "quillmeter/share/quillmeter/Info.json") & 07133, 0u);
    EXPECT_TRUE(fs::is_directory(staging() / "quillmeter/share/empty"));
    EXPECT_EQ(fs::read_symlink(staging() / "quillmeter/share/link"), "quillmeter/Info.json");
}

TEST_F(ArchiveUnpackerTest, RefusesWhatCouldLeaveTheFolderBeforeWritingAnything) {
    const std::string big(2048, 'x');
    limits_.entry = 1024;
    limits_.total = 3000;
    limits_.entries = 4;
    const std::vector<std::pair<std::vector<ZipEntry>, std::string>> cases = {
        {{{"/tmp/evil", "x"}}, "\"/tmp/evil\" is an absolute path"},
        {{{"ok", "x"}, {"../outside/evil", "x"}}, "\"../outside/evil\" contains \"..\""},
        {{{"a/../../outside/evil", "x"}}, "contains \"..\""},
        {{{"a/..", "", AE_IFDIR, 0755}}, "contains \"..\""},
        {{{"link", "/etc", AE_IFLNK, 0777}}, "\"link\" links outside the folder"},
        {{{"a/link", "../../outside", AE_IFLNK, 0777}}, "\"a/link\" links outside the folder"},
        // Would be inside by depth alone, but climbs out once "q" is a link to ".".
        {{{"q", ".", AE_IFLNK, 0777}, {"p", "q/..", AE_IFLNK, 0777}}, "\"p\" links outside"},
        {{{"big", big}}, "\"big\" is larger than 1024 bytes"},
        {{{"a", big.substr(0, 1000)}, {"b", big.substr(0, 1000)}, {"c", big.substr(0, 1001)}},
         "more than 3000 bytes"},
        {{{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}}, "more than 4 entries"},
    };
    for (const auto& [entries, why] : cases) {
        auto result = unpack(entries);
        ASSERT_FALSE(result) << why;
        EXPECT_THAT(result.error().description, HasSubstr("couldn't unpack the update: "));
        EXPECT_THAT(result.error().description, HasSubstr(why));
        EXPECT_EQ(written(), (std::vector<std::string>{"outside", "work"})) << why;
    }
}

TEST_F(ArchiveUnpackerTest, RefusesDevicesAndFIFOs) {
    for (unsigned type : {S_IFCHR, S_IFBLK, S_IFSOCK}) {
        test::writeRawZip(zip(), "node", type | 0666);
        auto result = ArchiveUnpacker::unpack(zip(), staging(), limits_);
        ASSERT_FALSE(result) << type;
        EXPECT_THAT(result.error().description, HasSubstr("\"node\" is a device or special file"));
        EXPECT_EQ(written(), (std::vector<std::string>{"outside", "work"}));
    }
    // The same zip with a regular file's mode unpacks: the refusal is the file type's.
    test::writeRawZip(zip(), "node", S_IFREG | 0644);
    EXPECT_TRUE(ArchiveUnpacker::unpack(zip(), staging(), limits_));
}

TEST_F(ArchiveUnpackerTest, ALinkIsNeverFollowedWhileWriting) {
    // "dir" is a harmless link, then an entry tries to write through it.
    auto result = unpack({{"dir", "sub", AE_IFLNK, 0777}, {"dir/file", "x"}});
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().description, HasSubstr("\"dir/file\""));
    EXPECT_FALSE(fs::exists(staging() / "sub"));
}

TEST_F(ArchiveUnpackerTest, RefusesDuplicatesDamageAndAnExistingFolder) {
    auto twice = unpack({{"a", "1"}, {"a", "2"}});
    ASSERT_FALSE(twice);
    EXPECT_THAT(twice.error().description, HasSubstr("\"a\""));

    fs::remove_all(staging());
    test::writeZip(zip(), {{"a", std::string(5000, 'z')}});
    std::string bytes = test::slurp(zip());
    (void)Files::replace(zip(), bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(ArchiveUnpacker::unpack(zip(), staging(), limits_));
    (void)Files::replace(zip(), "not a zip at all");
    EXPECT_FALSE(ArchiveUnpacker::unpack(zip(), staging(), limits_));

    fs::remove_all(staging());
    fs::create_directories(staging());
    EXPECT_FALSE(unpack({{"a", "1"}}));
}

}  // namespace
}  // namespace quillmeter
