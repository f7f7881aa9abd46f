// "Open at login" without a desktop session: the systemd user unit, enabled through a fake
// systemctl (or none), in a temporary HOME.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "session/LoginItem.h"
#include "session/UserUnit.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

std::string source(const std::string& path) {
    std::ifstream in(std::string(QUILLMETER_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A systemctl that does what the real one does to the files (and records its calls), or none.
struct FakeSystemctl {
    explicit FakeSystemctl(fs::path dir) : config(std::move(dir)) {}
    fs::path config;
    bool present = true;
    int status = 0;
    std::vector<Argv> calls;

    UserUnit::Runner runner() {
        return [this](const Argv& argv) -> std::optional<int> {
            calls.push_back(argv);
            if (!present) return std::nullopt;
            if (status != 0) return status;
            const fs::path link = config / "systemd/user/default.target.wants/quillmeter.service";
            if (argv[2] == "enable") {
                fs::create_directories(link.parent_path());
                fs::create_symlink(argv[3], link);
            } else {
                fs::remove(link);
            }
            return 0;
        };
    }
};

class UserUnitTest : public testing::Test {
  protected:
    test::TempDir home_;
    fs::path config_ = home_ / ".config";
    fs::path link_ = config_ / "systemd/user/default.target.wants/quillmeter.service";
    FakeSystemctl systemctl_{config_};

    // A bundle unpacked in the home folder: no unit installed beside it.
    fs::path unpacked() const {
        home_.write("Apps/quillmeter/bin/quillmeter", "");
        return home_ / "Apps/quillmeter/bin/quillmeter";
    }

    // A prefix as the package lays it out: the bundle, bin/quillmeter linking to it, and the
    // unit running bin/quillmeter.
    fs::path installed() const {
        const fs::path prefix = home_ / "usr";
        home_.write("usr/lib/quillmeter/bin/quillmeter", "");
        fs::create_directories(prefix / "bin");
        fs::create_symlink("../lib/quillmeter/bin/quillmeter", prefix / "bin/quillmeter");
        home_.write("usr/lib/systemd/user/quillmeter.service",
                    *UserUnit::text(prefix / "bin/quillmeter"));
        return prefix / "lib/quillmeter/bin/quillmeter";
    }
};

TEST_F(UserUnitTest, TheOwnUnitIsTheInstalledOneAndQuotesEveryPath) {
    std::string shipped = source("resources/quillmeter.service.in");
    ASSERT_FALSE(shipped.empty());
    for (size_t at; (at = shipped.find("@QUILLMETER_COMMAND@")) != std::string::npos;) {
        shipped.replace(at, 20, "/usr/bin/quillmeter");
    }
    EXPECT_EQ(UserUnit::text("/usr/bin/quillmeter"), shipped);

    for (const char* path : {"/home/a b/q/bin/quillmeter", R"(/home/x/"q"/bin/quillmeter)",
                             R"(/home/x/a\b/bin/quillmeter)", "/home/x/100%/$HOME/bin/quillmeter",
                             "/home/jürgen/クイル/bin/quillmeter"}) {
        auto text = UserUnit::text(path);
        ASSERT_TRUE(text) << path;
        EXPECT_EQ(UserUnit::executableOf(*text), fs::path(path)) << *text;
    }
    EXPECT_EQ(UserUnit::text("/home/x/new\nline/bin/quillmeter"), std::nullopt);
    EXPECT_EQ(UserUnit::text("/home/x/\xff/bin/quillmeter"), std::nullopt);
}

TEST_F(UserUnitTest, ExecutableOfReadsTheServicesExecStart) {
    const std::pair<const char*, std::optional<fs::path>> cases[] = {
        {"[Service]\nExecStart=/usr/bin/quillmeter --headless\n", "/usr/bin/quillmeter"},
        {"[Service]\n  ExecStart = \n", std::nullopt},
        {"[Service]\nExecStart=-@\"/opt/q q/bin/quillmeter\" --headless\n",
         "/opt/q q/bin/quillmeter"},
        {"[Service]\nExecStart=quillmeter --headless\n", std::nullopt},  // not a path
        {"[Service]\nExecStart=\"/opt/q/bin/quillmeter --headless\n", std::nullopt},
        {"[Install]\nExecStart=/usr/bin/quillmeter\n", std::nullopt},  // another section's
        {"[Service]\n# ExecStart=/usr/bin/quillmeter\n", std::nullopt},
        {"[Unit]\nDescription=x\n", std::nullopt},
    };
    for (const auto& [unit, program] : cases) {
        EXPECT_EQ(UserUnit::executableOf(unit), program) << unit;
    }
}

TEST_F(UserUnitTest, AnUnpackedBundleEnablesItsOwnUnitWithOrWithoutSystemctl) {
    const fs::path executable = unpacked();
    for (bool present : {true, false}) {
        systemctl_.present = present;
        systemctl_.calls.clear();
        UserUnit unit(config_, executable, systemctl_.runner());
        EXPECT_EQ(unit.installed(), home_ / "Apps/systemd/user/quillmeter.service");
        EXPECT_FALSE(unit.enabled());

        ASSERT_TRUE(unit.enable()) << present;
        EXPECT_EQ(home_.read(".config/systemd/user/quillmeter.service"),
                  *UserUnit::text(executable));
        EXPECT_EQ(fs::read_symlink(link_), unit.own()) << present;
        EXPECT_TRUE(unit.enabled()) << present;
        ASSERT_EQ(systemctl_.calls.size(), 1u);
        EXPECT_EQ(systemctl_.calls[0], (Argv{"systemctl", "--user", "enable", unit.own()}));

        ASSERT_TRUE(unit.disable()) << present;
        EXPECT_FALSE(fs::exists(fs::symlink_status(link_))) << present;
        EXPECT_FALSE(unit.enabled());
        ASSERT_TRUE(unit.disable()) << "disabling again is no failure";
    }
}

TEST_F(UserUnitTest, APackagedBundleEnablesTheInstalledUnitThroughTheCommandLink) {
    const fs::path executable = installed();
    UserUnit unit(config_, executable, systemctl_.runner());
    ASSERT_TRUE(unit.enable());
    EXPECT_EQ(fs::read_symlink(link_), home_ / "usr/lib/systemd/user/quillmeter.service");
    EXPECT_FALSE(fs::exists(unit.own())) << "the installed unit serves";
    EXPECT_TRUE(unit.enabled());
    // Another bundle's view of the same link: enabled, but not for it.
    EXPECT_FALSE(UserUnit(config_, unpacked(), systemctl_.runner()).enabled());
}

TEST_F(UserUnitTest, WhatIsNotTheEnabledUnitOfThisBundleIsNotEnabled) {
    const fs::path executable = unpacked();
    UserUnit unit(config_, executable, systemctl_.runner());
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a unit of another program",
         [&] {
             home_.write("other.service", *UserUnit::text("/opt/other/bin/quillmeter"));
             fs::create_symlink(home_ / "other.service", link_);
         }},
        {"a link to nothing", [&] { fs::create_symlink(home_ / "gone.service", link_); }},
        {"a copy, not a link",
         [&] {
             home_.write(".config/systemd/user/default.target.wants/quillmeter.service",
                         *UserUnit::text(executable));
         }},
        {"a unit far too large to be ours",
         [&] {
             home_.write("big.service", *UserUnit::text(executable) + std::string(100 * 1024, '#'));
             fs::create_symlink(home_ / "big.service", link_);
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(config_);
        fs::create_directories(link_.parent_path());
        c.make();
        EXPECT_FALSE(unit.enabled()) << c.what;
    }
}

TEST_F(UserUnitTest, ASystemctlThatFailsIsReportedAndLeavesNothingEnabled) {
    systemctl_.status = 1;
    UserUnit unit(config_, unpacked(), systemctl_.runner());
    auto enabled = unit.enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().description,
              "systemctl --user enable quillmeter.service failed (exit status 1)");
    EXPECT_FALSE(unit.enabled());
}

TEST_F(UserUnitTest, LoginItemWithoutADesktopUsesTheUnitAndNoAutostartEntry) {
    LoginItem item(config_ / "autostart", unpacked(), LoginItem::Kind::userUnit,
                   systemctl_.runner());
    ASSERT_TRUE(item.enable());
    EXPECT_TRUE(item.enabled());
    EXPECT_TRUE(fs::is_symlink(link_));
    EXPECT_FALSE(fs::exists(item.file()));
    ASSERT_TRUE(item.disable());
    EXPECT_FALSE(item.enabled());
    EXPECT_EQ(systemctl_.calls.size(), 2u);
}

}  // namespace
}  // namespace quillmeter
