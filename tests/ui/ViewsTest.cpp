// The desktop views over copies of the model's state, drawn offscreen. Each state of the
// status window is also saved as a picture in the build tree (tests/screenshots) to look at.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRgb>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <filesystem>

#include "support/Display.h"
#include "support/RunningState.h"
#include "ui/Icons.h"
#include "ui/StatusWindow.h"
#include "ui/TrayMenu.h"
#include "ui/UsageChart.h"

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

// Running, published and connected.
AppState running() {
    AppState s = test::runningState();
    s.published = "published 14:05";
    s.page = "https://quillmeter.invalid/octocat";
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

PriceTable prices() {
    return *PriceTable::parse(R"({"v":1,"prices":[
        {"pattern":"claude-sonnet-4-5","input":3,"output":15,"cache_read":0.3,"cache_write":3.75},
        {"pattern":"gpt-5*","input":1.25,"output":10,"cache_read":0.125,"cache_write":0}]})");
}

constexpr const char* kToday = "2026-12-17";

UsageGlance glance(const History::Days& days) {
    return UsageGlance::make(days, kToday, kToday, prices(), std::locale::classic());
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
                                        "Open ledger folder", "What's new in 1.2", "Quit"}));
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
    // Before the signer's totals are read there is no usage to show, not even an empty chart.
    EXPECT_EQ(std::find(labels.begin(), labels.end(), "Today (UTC)"), labels.end());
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
    state.usage = glance({});
    state.usage.today = {answer + ": 1 in"};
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

// Whether the chart's picture has a bar's colour at the middle of day `day`, just above zero.
bool drawnAbove(UsageChart& chart, const QImage& picture, std::size_t day) {
    const auto& layout = chart.layout();
    const double column = layout.plot.width() / static_cast<double>(layout.bars.size());
    const QColor seen =
        picture.pixelColor(static_cast<int>(layout.plot.left() + (day + 0.5) * column),
                           static_cast<int>(layout.plot.bottom() - 1));
    for (std::size_t s = 0; s < layout.legend.size() || s < 1; ++s) {
        if (seen == chart.colour(s)) return true;
    }
    return false;
}

// Usage at a glance: today's lines with their total, and every one of the 30 days as a bar,
// a day without usage as zero. Saved as pictures: no usage at all, one day of two models, and
// 30 days of three models.
TEST(StatusWindowTest, UsageShowsTodaysTotalsAndABarForEachOfTheLast30Days) {
    History::Days oneDay;
    oneDay[kToday]["claude-sonnet-4-5-20250929"] = {120000, 8000, 900000, 40000};
    oneDay[kToday]["gpt-5-codex"] = {30000, 2000, 100000, 0};

    History::Days month;
    const auto days = DailyTokens::daysEnding(kToday, 30);
    for (std::size_t d = 0; d < days.size(); ++d) {
        if (d % 7 == 5 || d % 7 == 6) continue;  // weekends off
        const auto k = static_cast<std::int64_t>(d + 1);
        month[days[d]]["claude-sonnet-4-5"] = {k * 20000, k * 1500, k * 90000, 5000};
        month[days[d]]["gpt-5-codex"] = {30000 + (k % 3) * 20000, 4000, 60000, 0};
        if (d % 2 == 0) month[days[d]]["claude-opus-4-1"] = {40000, 6000, 50000, 2000};
    }
    month[days[6]]["claude-opus-4-1"] = {1, 0, 0, 0};  // a Sunday with one token

    struct Case {
        const char* picture;
        History::Days days;
        std::size_t series;
        std::vector<std::size_t> zeroDays;
    };
    const Case cases[] = {
        {"status-usage-empty.png", {}, 0, {0, 15, 29}},
        {"status-usage-one-day.png", oneDay, 2, {0, 28}},
        {"status-usage-30-days.png", month, 3, {5, 12, 13, 19, 20, 26, 27}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        auto state = running();
        state.usage = glance(c.days);
        StatusWindow window([](Controls::Action, bool) {});
        window.render(state);
        window.show();
        const auto labels = texts<QLabel>(window.widget());
        const auto today = std::find(labels.begin(), labels.end(), "Today (UTC)");
        ASSERT_NE(today, labels.end());
        if (state.usage.today.empty()) {
            EXPECT_EQ(*(today + 1), "Nothing counted yet today.");
        } else {
            EXPECT_EQ(std::vector<std::string>(today + 1, today + 1 + state.usage.today.size()),
                      state.usage.today);
            EXPECT_EQ(*(today + 1 + state.usage.today.size()), state.usage.todayTotal);
        }

        auto charts = window.widget().findChildren<QWidget*>(UsageChart::kObjectName);
        ASSERT_EQ(charts.size(), 1);
        UsageChart& chart = dynamic_cast<UsageChart&>(*charts.front());
        EXPECT_EQ(chart.layout().bars.size(), 30u);
        EXPECT_EQ(chart.layout().legend.size(), c.series);
        const QImage picture = chart.grab().toImage();
        for (std::size_t d = 0; d < 30; ++d) {
            const bool zero =
                std::find(c.zeroDays.begin(), c.zeroDays.end(), d) != c.zeroDays.end();
            if (!zero && state.usage.days.total(d) == 0) continue;
            EXPECT_EQ(zero, state.usage.days.total(d) == 0) << d;
            EXPECT_EQ(drawnAbove(chart, picture, d), !zero) << "day " << d;
        }
        window.widget().grab().save(QString::fromStdString((screenshots() / c.picture).string()));
    }
}

// However many models there are, and whatever their names hold, the legend fits the
// window's width with one entry per series, each name on one line without control
// characters.
TEST(UsageChartTest, ManyModelsWithHostileNamesGetALegendThatFits) {
    History::Days days;
    const std::vector<std::string> names = {
        "claude-sonnet-4-5",
        "two\nlines\r\ttabbed",
        "\x1b[31mred\x1b[0m",
        "\u202Eevil-right-to-left",
        "<b>bold</b> & <a href='x'>link</a>",
        "gpt-5-codex",
        "gpt-5.1",
        "o3",
        "o4-mini",
        "claude-opus-4-1",
        "claude-haiku-4-5",
        // The most tokens: named in the legend, and elided there.
        "a-model-name-so-long-that-no-legend-could-ever-hold-it-whole-not-even-on-a-row-of-its-own",
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        days[kToday][name] = {static_cast<std::int64_t>(1000 * (i + 1)), 0, 0, 0};
    }
    auto state = running();
    state.usage = glance(days);
    ASSERT_EQ(state.usage.days.series.size(), UsageGlance::kModelsShown + 1);
    EXPECT_EQ(state.usage.days.series.back(), "other models");

    StatusWindow window([](Controls::Action, bool) {});
    window.render(state);
    window.show();
    auto* found = window.widget().findChild<QWidget*>(UsageChart::kObjectName);
    ASSERT_NE(found, nullptr);
    UsageChart& chart = dynamic_cast<UsageChart&>(*found);
    ASSERT_EQ(chart.layout().legend.size(), UsageGlance::kModelsShown + 1);
    for (const auto& key : chart.layout().legend) {
        EXPECT_GE(key.swatch.left(), 0);
        EXPECT_LE(key.text.right(), chart.width()) << key.name.toStdString();
        EXPECT_LE(key.text.bottom(), chart.height()) << key.name.toStdString();
        for (QChar ch : key.name) {
            EXPECT_FALSE(ch.category() == QChar::Other_Control || ch == QChar(0x202E))
                << key.name.toStdString();
        }
    }
    EXPECT_TRUE(chart.layout().legend.front().name.endsWith(QChar(0x2026)))
        << chart.layout().legend.front().name.toStdString();
    // Today's lines stay few, and the window stays on the screen: what does not fit scrolls,
    // and the last button can still be reached.
    EXPECT_EQ(state.usage.today.size(), UsageGlance::kTodayShown);
    auto* scroll = window.widget().findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    const int bar = scroll->verticalScrollBar()->sizeHint().width();
    EXPECT_LE(window.widget().width(), 380 + 2 * 20 + bar);
    const QRect screen = window.widget().screen()->availableGeometry();
    EXPECT_LE(window.widget().height(), screen.height());
    ASSERT_GT(scroll->widget()->height(), scroll->viewport()->height())
        << "the content fits this screen: the case shows nothing";
    QPushButton* quit = nullptr;
    for (auto* button : window.widget().findChildren<QPushButton*>()) {
        if (button->text() == "Quit") quit = button;
    }
    ASSERT_NE(quit, nullptr);
    EXPECT_TRUE(quit->visibleRegion().isEmpty());
    window.widget().grab().save(
        QString::fromStdString((screenshots() / "status-usage-many-models.png").string()));
    scroll->ensureWidgetVisible(quit);
    EXPECT_FALSE(quit->visibleRegion().isEmpty());
    window.widget().grab().save(
        QString::fromStdString((screenshots() / "status-usage-many-models-end.png").string()));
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
