// The real program on a desktop: a private X display with a window manager and an XEmbed
// tray, used as a user would, with clicks and keys. Every state is also saved as a picture in
// the build tree (tests/screenshots) to look at.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "e2e/ProgramFixture.h"
#include "platform/Settings.h"
#include "support/Display.h"
#include "support/Program.h"
#include "support/Sandbox.h"
#include "support/SandboxedTests.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::eventually;

constexpr const char* kLightPanel = "#e8e8e8";
constexpr const char* kDarkPanel = "#2b2b2b";

class DesktopTest : public test::ProgramFixture {
  protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        if (IsSkipped()) return;
        if (const auto missing = test::Display::problem(); !missing.empty()) {
            GTEST_SKIP() << "no desktop to test on: " << missing;
        }
        display_.emplace(dir_ / "x");
        ASSERT_FALSE(display_->name().empty()) << "the X server did not start";
        program_.emplace(dir_ / "bundle");
        ca_.writeAnchors(program_->resources());
    }

    std::map<std::string, std::string> desktop() const {
        auto env = environment();
        env["DISPLAY"] = display_->name();
        // A sanitized build still reports leaks of its own, not those of the desktop libraries.
        env["LSAN_OPTIONS"] =
            "suppressions=" QUILLMETER_SOURCE_DIR "/tests/e2e/desktop-libraries.supp";
        return env;
    }

    void shot(const std::string& name,
              const std::optional<test::Display::Window>& region = std::nullopt) const {
        EXPECT_TRUE(display_->screenshot(test::Display::screenshotFolder() / name, region)) << name;
    }

    // Opens the window from the tray icon, as a click on it does.
    std::optional<test::Display::Window> openWindowFromTray() const {
        const auto icon = display_->trayIcon();
        if (!icon) return std::nullopt;
        display_->click(icon->centreX(), icon->centreY(), 1);
        std::optional<test::Display::Window> window;
        eventually([&] { return (window = display_->window()).has_value(); });
        return window;
    }

    // Opens the tray menu, as a right click on the icon does, and lets it take the keyboard.
    bool openMenu() const {
        const auto icon = display_->trayIcon();
        if (!icon) return false;
        display_->click(icon->centreX(), icon->centreY(), 3);
        if (!eventually([&] { return display_->menu().has_value(); })) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    }

    // Declared before the program, which must end before the display does.
    std::optional<test::Display> display_;
    std::optional<test::Program> program_;
};

TEST_F(DesktopTest, TheTrayMenuIsTheControlsItsTogglesActAndQuitRestoresTheAgents) {
    agentsToCount();
    ASSERT_TRUE(display_->startTray(kLightPanel));
    ASSERT_TRUE(program_->start({}, desktop()));
    ASSERT_TRUE(eventually([&] { return relayAnswers() && agentsPointHere(); }))
        << program_->output();
    ASSERT_TRUE(eventually([&] { return display_->trayIcon().has_value(); })) << program_->output();
    // The window is not shown where a tray holds the icon.
    EXPECT_FALSE(display_->window());
    shot("desktop-tray-light.png", display_->trayPanel());

    ASSERT_TRUE(openMenu());
    shot("desktop-menu.png");
    // The first item the keyboard reaches is "Count Claude Code", the next "Count Codex";
    // choosing it stops counting Codex and gives Codex its own configuration back.
    display_->keys({"Down", "Down", "Return"});
    EXPECT_TRUE(eventually([&] {
        const auto defaults = nlohmann::json::parse(
            dir_.read("home/.config/quillmeter/defaults.json"), nullptr, false);
        return dir_.read("home/.codex/config.toml") == kCodexConfig &&
               defaults.value("countCodex", true) == false;
    })) << dir_.read("home/.codex/config.toml");
    EXPECT_NE(dir_.read("home/.claude/settings.json").find("HTTPS_PROXY"), std::string::npos);
    const std::string said = status();
    EXPECT_NE(said.find("[ ] Count Codex"), std::string::npos) << said;
    EXPECT_NE(said.find("[x] Count Claude Code"), std::string::npos) << said;
    ASSERT_TRUE(eventually([&] { return !display_->menu(); }));
    ASSERT_TRUE(openMenu());
    shot("desktop-menu-codex-off.png");
    display_->keys({"Escape"});
    ASSERT_TRUE(eventually([&] { return !display_->menu(); }));

    // A click on the icon opens the status window.
    ASSERT_TRUE(openWindowFromTray()) << program_->output();
    shot("desktop-status-running.png");

    // "Quit" is the menu's last item: an orderly quit.
    ASSERT_TRUE(openMenu());
    display_->keys({"Up", "Return"});
    EXPECT_EQ(program_->wait(), 0) << program_->output();
    EXPECT_EQ(dir_.read("home/.claude/settings.json"), kClaudeSettings);
    EXPECT_EQ(dir_.read("home/.codex/config.toml"), kCodexConfig);
}

// An update that did not install says so under the status line, in the menu and the window.
TEST_F(DesktopTest, TheUpdateNoteShowsInTheMenuAndTheWindow) {
    // The build that trusts the test update key, so the update is attempted (and fails) in
    // builds made without a key of their own too.
    std::filesystem::remove(program_->executable());
    std::filesystem::copy_file(
        std::filesystem::path(QUILLMETER_TEST_BUNDLE) / "tests/quillmeter_test_update_key",
        program_->executable());
    const Settings settings = Settings::compiled(std::filesystem::path());
    trustTestCA();
    test::TestUpstream server(ca_, {settings.publishHost}, 443);
    server.respond(test::TestUpstream::Response::json(
        R"({"build":99,"url":"https://)" + settings.publishHost + R"(/_app/q.zip","sha256":")" +
        std::string(64, 'a') + "\"}"));
    agentsToCount();
    ASSERT_TRUE(display_->startTray(kLightPanel));
    ASSERT_TRUE(program_->start({}, desktop()));
    std::string said;
    ASSERT_TRUE(eventually([&] {
        said = status();
        return said.find("update didn't install, will try again in an hour\n") != std::string::npos;
    })) << said
        << program_->output();
    ASSERT_TRUE(eventually([&] { return display_->trayIcon().has_value(); }));
    ASSERT_TRUE(openMenu());
    shot("desktop-menu-update-note.png");
    display_->keys({"Escape"});
    ASSERT_TRUE(eventually([&] { return !display_->menu(); }));
    ASSERT_TRUE(openWindowFromTray()) << program_->output();
    shot("desktop-status-update-note.png");
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
}

TEST_F(DesktopTest, TheWindowSaysWhenTheRelayIsNotRunning) {
    // Another program holds the relay's port.
    struct Holder {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Holder() { ::close(fd); }
    } holder;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7777);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.fd, 1), 0);

    agentsToCount();
    ASSERT_TRUE(display_->startTray(kDarkPanel));
    ASSERT_TRUE(program_->start({}, desktop()));
    ASSERT_TRUE(eventually([&] { return display_->trayIcon().has_value(); })) << program_->output();
    std::string said;
    ASSERT_TRUE(eventually([&] {
        said = status();
        return said.find("not running: ") != std::string::npos;
    })) << said;
    // The warning icon on a dark panel.
    shot("desktop-tray-dark-warning.png", display_->trayPanel());
    ASSERT_TRUE(openWindowFromTray()) << program_->output();
    shot("desktop-status-not-running.png");
    EXPECT_FALSE(agentsPointHere());
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
}

TEST_F(DesktopTest, WithoutAnAttestationKeyTheWindowSaysWhyItCannotRun) {
    agentsToCount();
    // The key store cannot be made: a file stands where its folder would be.
    dir_.write("home/.local/share/quillmeter-keys", "");
    ASSERT_TRUE(display_->startTray(kLightPanel));
    ASSERT_TRUE(program_->start({}, desktop()));
    // The window shows by itself.
    std::optional<test::Display::Window> window;
    ASSERT_TRUE(eventually([&] { return (window = display_->window()).has_value(); }))
        << program_->output();
    shot("desktop-status-cant-run.png");
    // The menu holds the short list.
    ASSERT_TRUE(eventually([&] { return display_->trayIcon().has_value(); }));
    ASSERT_TRUE(openMenu());
    shot("desktop-menu-cant-run.png");
    display_->keys({"Escape"});
    EXPECT_FALSE(relayAnswers());
    EXPECT_FALSE(agentsPointHere());
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
}

TEST_F(DesktopTest, WithoutATrayTheWindowStandsInUntilATrayAppears) {
    agentsToCount();
    ASSERT_TRUE(program_->start({}, desktop()));
    ASSERT_TRUE(eventually([&] { return relayAnswers(); })) << program_->output();
    ASSERT_TRUE(eventually([&] { return display_->window().has_value(); })) << program_->output();
    shot("desktop-no-tray.png");
    // The tray is tried again every five seconds.
    ASSERT_TRUE(display_->startTray(kDarkPanel));
    ASSERT_TRUE(
        eventually([&] { return display_->trayIcon().has_value(); }, std::chrono::seconds(15)))
        << program_->output();
    shot("desktop-tray-dark.png", display_->trayPanel());
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
}

TEST_F(DesktopTest, TheFirstRunQuestionAndTheConnectQuestionAreDialogs) {
    // Both agents installed, nothing asked yet.
    dir_.write("home/.claude/settings.json", kClaudeSettings);
    dir_.write("home/.codex/auth.json", R"({"auth_mode":"chatgpt"})");
    dir_.write("home/.codex/config.toml", kCodexConfig);
    ASSERT_TRUE(display_->startTray(kLightPanel));
    ASSERT_TRUE(program_->start({}, desktop()));
    ASSERT_TRUE(eventually([&] { return display_->window().has_value(); })) << program_->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shot("desktop-consent.png");
    // "Set up" is the default answer.
    display_->keys({"Return"});
    ASSERT_TRUE(eventually([&] { return agentsPointHere(); })) << program_->output();
    EXPECT_TRUE(std::filesystem::exists(home_ / ".config/autostart/quillmeter.desktop"));
    // The status window follows the answer; closing it leaves the program running.
    ASSERT_TRUE(eventually([&] { return display_->window().has_value(); }));
    display_->keys({"ctrl+w"});

    // "Connect GitHub to publish…" is the fourth item the keyboard reaches; it asks first.
    ASSERT_TRUE(openMenu());
    display_->keys({"Down", "Down", "Down", "Down", "Return"});
    ASSERT_TRUE(eventually([&] { return display_->window().has_value(); })) << program_->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shot("desktop-connect.png");
    display_->keys({"Escape"});
    EXPECT_TRUE(eventually([&] { return !display_->window(); }));
    EXPECT_TRUE(relayAnswers());
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
}

TEST_F(DesktopTest, AQuitIsNotHeldUpByAnOpenQuestion) {
    dir_.write("home/.claude/settings.json", kClaudeSettings);
    ASSERT_TRUE(display_->startTray(kLightPanel));
    ASSERT_TRUE(program_->start({}, desktop()));
    // The first-run question waits on screen for an answer that never comes.
    ASSERT_TRUE(eventually([&] { return display_->window().has_value(); })) << program_->output();
    // Meanwhile the program answers `quillmeter status`.
    const std::string said = status();
    EXPECT_EQ(said.rfind("relay on 127.0.0.1:7777\n", 0), 0u) << said;
    EXPECT_NE(said.find("[ ] Count Claude Code"), std::string::npos) << said;
    EXPECT_EQ(program_->stop(SIGTERM, std::chrono::seconds(10)), 0) << program_->output();
    EXPECT_EQ(dir_.read("home/.claude/settings.json"), kClaudeSettings);
}

TEST_F(DesktopTest, ConnectingShowsTheCodeInTheMenuAndPutsItOnTheClipboard) {
    // GitHub waits a few polls for the user.
    std::atomic<int> polls = 0;
    std::optional<test::TestUpstream> github;
    fakeGitHub(github, "gho_desktop", [&] { return ++polls >= 4; });
    ASSERT_FALSE(HasFatalFailure());

    agentsToCount();
    ASSERT_TRUE(display_->startTray(kLightPanel));
    ASSERT_TRUE(program_->start({}, desktop()));
    ASSERT_TRUE(eventually([&] { return relayAnswers() && display_->trayIcon().has_value(); }))
        << program_->output();
    ASSERT_TRUE(openMenu());
    display_->keys({"Down", "Down", "Down", "Down", "Return"});
    ASSERT_TRUE(eventually([&] { return display_->window().has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    display_->keys({"Return"});  // "Continue"

    // While GitHub waits, the clipboard holds exactly the code and the menu says so.
    ASSERT_TRUE(eventually([&] { return display_->clipboard() == "WDJB-MJHT"; }))
        << display_->clipboard().value_or("(nothing)");
    ASSERT_TRUE(openMenu());
    shot("desktop-menu-code.png");
    display_->keys({"Escape"});
    EXPECT_NE(status().find("enter WDJB-MJHT at GitHub (copied)"), std::string::npos);

    // Then the device is connected and its summary published.
    ASSERT_TRUE(eventually([&] { return status().find("published ") != std::string::npos; },
                           std::chrono::seconds(30)))
        << status();
    EXPECT_EQ(dir_.read("home/.local/share/Quillmeter/gist-id"), "0123abcd");
    ASSERT_TRUE(openMenu());
    shot("desktop-menu-connected.png");
    display_->keys({"Escape"});
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
}

}  // namespace
}  // namespace quillmeter
