#include <gtest/gtest.h>

#include "session/LoginItem.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

std::string execLine(const std::string& entry) {
    auto at = entry.find("\nExec=");
    if (at == std::string::npos) return {};
    at += 6;
    return entry.substr(at, entry.find('\n', at) - at);
}

TEST(LoginItemTest, ExecQuotesEveryPathAndReadsItBack) {
    struct Case {
        std::string path;
        std::string exec;  // as it stands in the file
    };
    const Case cases[] = {
        {"/opt/Quillmeter/bin/quillmeter", R"("/opt/Quillmeter/bin/quillmeter")"},
        {"/home/a b/Quill meter/bin/quillmeter", R"("/home/a b/Quill meter/bin/quillmeter")"},
        {R"(/home/x/"q"/bin/quillmeter)", R"("/home/x/\\"q\\"/bin/quillmeter")"},
        {"/home/x/$HOME/`id`/bin/quillmeter", R"("/home/x/\\$HOME/\\`id\\`/bin/quillmeter")"},
        // A backslash is escaped for the quotes and again for the string: four in the file.
        {R"(/home/x/a\b/bin/quillmeter)", R"("/home/x/a\\\\b/bin/quillmeter")"},
        {"/home/x/100%/bin/quillmeter", R"("/home/x/100%%/bin/quillmeter")"},
        {"/home/jürgen/Программы/クイル/bin/quillmeter",
         R"("/home/jürgen/Программы/クイル/bin/quillmeter")"},
        {"/home/x/new\nline/'single'/bin/quillmeter",
         R"("/home/x/new\nline/'single'/bin/quillmeter")"},
    };
    for (const auto& c : cases) {
        std::string entry = LoginItem::entry(c.path);
        EXPECT_EQ(execLine(entry), c.exec) << c.path;
        EXPECT_EQ(LoginItem::executableOf(c.exec), std::filesystem::path(c.path)) << c.exec;
    }
}

TEST(LoginItemTest, EntryNamesTheProgramAndStartsEnabled) {
    std::string entry = LoginItem::entry("/opt/q/bin/quillmeter");
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    for (const char* line : {"\nType=Application\n", "\nName=Quillmeter\n", "\nTerminal=false\n",
                             "\nX-GNOME-Autostart-enabled=true\n", "\nComment="}) {
        EXPECT_NE(entry.find(line), std::string::npos) << line;
    }
}

TEST(LoginItemTest, ExecReaderTakesTheProgramAndRefusesMalformedValues) {
    EXPECT_EQ(LoginItem::executableOf("/opt/q/bin/quillmeter"), "/opt/q/bin/quillmeter");
    EXPECT_EQ(LoginItem::executableOf("/opt/q/bin/quillmeter --headless"), "/opt/q/bin/quillmeter");
    EXPECT_EQ(LoginItem::executableOf(R"("/opt/q q/bin/quillmeter" %U)"),
              "/opt/q q/bin/quillmeter");
    EXPECT_EQ(LoginItem::executableOf(R"(/opt/q\sq/bin/quillmeter)"), "/opt/q");
    for (std::string_view bad : {
             "",
             "   ",
             R"("/opt/q/bin/quillmeter)",     // unterminated
             R"("/opt/$q/bin/quillmeter")",   // $ must be escaped in quotes
             R"("/opt/`q`/bin/quillmeter")",  // so must `
             R"("/opt/\\q/bin/quillmeter")",  // \q is no escape
             R"("/opt/q"x/bin/quillmeter)",   // quote ends in the middle of an argument
             R"(/opt/$q/bin/quillmeter)",     // reserved character unquoted
             R"(/opt/q;rm/bin/quillmeter)",
             "/opt/%f/bin/quillmeter",  // a field code in the program
             R"("/opt/%u/quillmeter")",
             "\"/opt/q/bin/quillmeter\\",
         }) {
        EXPECT_EQ(LoginItem::executableOf(bad), std::nullopt) << bad;
    }
}

TEST(LoginItemTest, EnableWritesTheEntryAndDisableRemovesIt) {
    test::TempDir home;
    auto dir = home / "config/autostart";
    LoginItem item(dir, "/opt/Quill meter/bin/quillmeter", LoginItem::Kind::autostartEntry);
    EXPECT_FALSE(item.enabled());
    EXPECT_TRUE(item.disable().ok());  // absent is success

    ASSERT_TRUE(item.enable().ok());
    EXPECT_TRUE(item.enabled());
    EXPECT_EQ(home.read("config/autostart/quillmeter.desktop"),
              LoginItem::entry("/opt/Quill meter/bin/quillmeter"));
    ASSERT_TRUE(item.enable().ok());  // again: still one entry
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

    // Another bundle's program does not count as registered.
    EXPECT_FALSE(
        LoginItem(dir, "/opt/other/bin/quillmeter", LoginItem::Kind::autostartEntry).enabled());

    ASSERT_TRUE(item.disable().ok());
    EXPECT_FALSE(item.enabled());
    EXPECT_FALSE(std::filesystem::exists(item.file()));
}

// A program whose path holds % cannot be started by the desktop's launcher from an entry:
// refused with a message, and no entry that would silently never start is written.
TEST(LoginItemTest, APathWithAPercentSignIsRefused) {
    test::TempDir home;
    LoginItem item(home / "autostart", "/home/x/100%/bin/quillmeter",
                   LoginItem::Kind::autostartEntry);
    auto enabled = item.enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().description,
              std::string(LoginItem::percentFailure) + " (/home/x/100%/bin/quillmeter)");
    EXPECT_FALSE(std::filesystem::exists(item.file()));
    EXPECT_FALSE(item.enabled());
}

TEST(LoginItemTest, HiddenOrSwitchedOffEntriesAreNotRegistered) {
    test::TempDir home;
    LoginItem item(home.path(), "/opt/q/bin/quillmeter", LoginItem::Kind::autostartEntry);
    const std::string exec = "Exec=/opt/q/bin/quillmeter\n";
    struct Case {
        std::string text;
        bool enabled;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\n" + exec, true},
        {"# edited\n[Desktop Entry]\n  Exec = \"/opt/q/bin/quillmeter\"  \n", true},
        {"[Desktop Entry]\n" + exec + "Hidden=true\n", false},
        {"[Desktop Entry]\nHidden=false\n" + exec, true},
        {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nType=Application\n", false},
        // Keys of another group are not the entry's.
        {"[Desktop Action x]\n" + exec, false},
        {"[Desktop Entry]\n" + exec + "[Desktop Action x]\nHidden=true\n", true},
        {"[Desktop Entry]\nExec=\"/opt/q/bin/quillmeter\n", false},
    };
    for (const auto& c : cases) {
        home.write("quillmeter.desktop", c.text);
        EXPECT_EQ(item.enabled(), c.enabled) << c.text;
    }
}

}  // namespace
}  // namespace quillmeter
