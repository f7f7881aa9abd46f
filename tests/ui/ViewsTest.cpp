// The desktop views over copies of the model's state, drawn offscreen. Each state of the
// status window is also saved as a picture in the build tree (tests/screenshots) to look at.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <filesystem>

#include "support/Display.h"
#include "ui/Icons.h"
#include "ui/StatusWindow.h"
#include "ui/TrayMenu.h"

namespace quillmeter {
namespace {

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "test_ui";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

  private:
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

AppState running() {
    AppState s;
    s.ready = true;
    s.status = "relay on 127.0.0.1:7777";
    s.records = 1234;
    s.claudeOn = true;
    s.codexAvailable = true;
    s.published = "published 14:05";
    s.page = "https://quillmeter.invalid/octocat";
    s.version = "0.1.0";
    return s;
}

std::filesystem::path screenshots() {
    return test::Display::screenshotFolder();
}

template <typename W>
std::vector<std::string> texts(QWidget& root) {
    std::vector<std::string> out;
    for (auto* w : root.findChildren<W*>()) out.push_back(w->text().toStdString());
    return out;
}

TEST(TrayMenuTest, TheMenuIsTheControlsAndReportsWhatTheUserAskedFor) {
    std::vector<std::pair<Controls::Action, bool>> asked;
    QMenu menu;
    auto state = running();
    TrayMenu::fill(menu, Controls::entries(state),
                   [&](Controls::Action a, bool on) { asked.emplace_back(a, on); });
    std::vector<std::string> labels;
    for (QAction* item : menu.actions()) {
        labels.push_back(item->isSeparator() ? "--" : item->text().toStdString());
    }
    EXPECT_EQ(labels,
              (std::vector<std::string>{"relay on 127.0.0.1:7777", "1234 verified records", "--",
                                        "Count Claude Code", "Count Codex", "Open at login", "--",
                                        "published 14:05", "Open my page", "Publish now", "--",
                                        "Open ledger folder", "What's new in 0.1.0", "Quit"}));
    const auto actions = menu.actions();
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[3]->isCheckable());
    EXPECT_TRUE(actions[3]->isChecked());
    actions[3]->trigger();  // Claude Code is on: choosing it asks for off
    actions[4]->trigger();  // Codex is off: choosing it asks for on
    actions[9]->trigger();
    EXPECT_EQ(asked,
              (std::vector<std::pair<Controls::Action, bool>>{{Controls::Action::setClaude, false},
                                                              {Controls::Action::setCodex, true},
                                                              {Controls::Action::publish, false}}));
}

TEST(StatusWindowTest, EachStateShowsItsTextsAndControls) {
    std::vector<Controls::Action> asked;
    StatusWindow window([&](Controls::Action a, bool) { asked.push_back(a); });

    auto state = running();
    window.render(state);
    window.show();
    window.show();  // a second show only brings the same window forward
    EXPECT_EQ(QApplication::topLevelWidgets().count(&window.widget()), 1);
    auto labels = texts<QLabel>(window.widget());
    EXPECT_EQ(labels.front(), "quillmeter is running in your tray.");
    EXPECT_NE(std::find(labels.begin(), labels.end(), "relay on 127.0.0.1:7777"), labels.end());
    EXPECT_EQ(texts<QCheckBox>(window.widget()),
              (std::vector<std::string>{"Count Claude Code", "Count Codex", "Open at login"}));
    // A toggle asks the model and keeps showing the model's state until it answers.
    auto* claude = window.widget().findChildren<QCheckBox*>().front();
    claude->click();
    EXPECT_TRUE(claude->isChecked());
    EXPECT_EQ(asked.back(), Controls::Action::setClaude);
    window.widget().grab().save(
        QString::fromStdString((screenshots() / "status-running.png").string()));

    state = running();
    state.ready = false;
    state.status = "not running: address already in use";
    state.page.reset();
    state.published = "not published yet";
    window.render(state);
    labels = texts<QLabel>(window.widget());
    EXPECT_EQ(labels.front(), "quillmeter isn't running yet.");
    for (auto* box : window.widget().findChildren<QCheckBox*>()) {
        EXPECT_EQ(box->isEnabled(), box->text() == "Open at login") << box->text().toStdString();
    }
    for (auto* button : window.widget().findChildren<QPushButton*>()) {
        if (button->text() == "Connect GitHub to publish…") {
            EXPECT_FALSE(button->isEnabled());
        }
    }
    window.widget().grab().save(
        QString::fromStdString((screenshots() / "status-not-running.png").string()));

    // A server's words are shown as they are, never as markup (a heading, a link).
    const std::string answer = "<h1 style='color:red'>Update now</h1><a href='https://x'>here</a>";
    state.status = "not published: " + answer;
    state.today = {answer + ": 1 in"};
    window.render(state);
    int shown = 0;
    for (auto* label : window.widget().findChildren<QLabel*>()) {
        if (!label->text().contains("<h1")) continue;
        ++shown;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    EXPECT_EQ(shown, 2);

    state.requirement = Requirement{Requirement::NoAppAttest{}};
    window.render(state);
    labels = texts<QLabel>(window.widget());
    EXPECT_EQ(labels.front(), "This computer can't sign token counts");
    EXPECT_EQ(texts<QPushButton>(window.widget()), std::vector<std::string>{"Quit quillmeter"});
    window.widget().findChildren<QPushButton*>().front()->click();
    EXPECT_EQ(asked.back(), Controls::Action::quit);
    window.widget().grab().save(
        QString::fromStdString((screenshots() / "status-cant-run.png").string()));
}

// The note of an update in progress, or of one that failed, sits under the status line in
// both views.
TEST(ViewsTest, TheUpdateNoteShowsInTheMenuAndTheWindow) {
    const auto noop = [](Controls::Action, bool) {};
    for (const char* note :
         {"updating to build 8", "update didn't install, will try again in an hour"}) {
        auto state = running();
        state.updateNote = note;
        TrayMenu tray(noop);
        tray.render(state);
        const auto items = tray.menu().actions();
        ASSERT_GE(items.size(), 2);
        EXPECT_EQ(items[1]->text().toStdString(), note);
        EXPECT_FALSE(items[1]->isEnabled());

        StatusWindow window(noop);
        window.render(state);
        const auto labels = texts<QLabel>(window.widget());
        const auto status = std::find(labels.begin(), labels.end(), "relay on 127.0.0.1:7777");
        ASSERT_NE(status, labels.end());
        ASSERT_NE(status + 1, labels.end());
        EXPECT_EQ(*(status + 1), note);
    }
    auto state = running();
    state.updateNote = "updating to build 8";
    TrayMenu tray(noop);
    tray.render(state);
    tray.menu().adjustSize();
    tray.menu().grab().save(
        QString::fromStdString((screenshots() / "menu-update-note.png").string()));
    StatusWindow window(noop);
    window.render(state);
    window.show();
    window.widget().grab().save(
        QString::fromStdString((screenshots() / "status-update-note.png").string()));
}

TEST(IconsTest, BothSymbolsHaveEveryPanelSize) {
    for (const QIcon& icon : {Icons::running(), Icons::warning()}) {
        for (int size : {16, 22, 24, 32, 48, 64}) {
            EXPECT_EQ(icon.pixmap(size, size).width(), size);
        }
    }
    Icons::running().pixmap(64, 64).save(
        QString::fromStdString((screenshots() / "icon-running.png").string()));
    Icons::warning().pixmap(64, 64).save(
        QString::fromStdString((screenshots() / "icon-warning.png").string()));
}

}  // namespace
}  // namespace quillmeter
