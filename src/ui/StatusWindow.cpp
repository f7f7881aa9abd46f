#include "ui/StatusWindow.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/UsageChart.h"

namespace quillmeter {
namespace {

// The running view's width, inside its margins.
constexpr int kRunningWidth = 380;
// Room left for the title bar when the window manager's frame is not known yet.
constexpr int kFrameAllowance = 48;

QLabel* wrapped(const std::string& text) {
    auto* label = new QLabel(QString::fromStdString(text));
    // Lines carry outside text (a server's error, model names): never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A column of `width` inset by `inset` on every side, its items `spacing` apart, on `content`.
QVBoxLayout* column(QWidget* content, int width, int inset, int spacing) {
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(inset, inset, inset, inset);
    stack->setSpacing(spacing);
    stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    content->setFixedWidth(width + 2 * inset);
    return stack;
}

// Text in the secondary colour.
QLabel* secondary(const std::string& text) {
    auto* label = wrapped(text);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* heading(const std::string& text) {
    auto* label = new QLabel(QString::fromStdString(text));
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Today's totals and the chart of the last days, once the signer's totals have been read
// (not before the first reading, nor when the boot failed before it).
void showUsage(QVBoxLayout& stack, const UsageGlance& usage) {
    if (usage.days.days.empty()) return;
    stack.addWidget(heading("Today (UTC)"));
    if (usage.today.empty()) {
        stack.addWidget(secondary("Nothing counted yet today."));
    } else {
        for (const auto& line : usage.today) stack.addWidget(wrapped(line));
        stack.addWidget(wrapped(usage.todayTotal));
    }
    stack.addWidget(
        heading("Tokens per day and model, last " + std::to_string(UsageGlance::kDays) + " days"));
    stack.addWidget(new UsageChart(usage.days, kRunningWidth));
    stack.addWidget(divider());
}

}  // namespace

StatusWindow::StatusWindow(TrayMenu::Act act) : act_(std::move(act)) {
    window_.setWindowTitle("quillmeter");
    // A title bar with a close button only: no minimise, no maximise, no resizing.
    window_.setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::CustomizeWindowHint);
    window_.setAttribute(Qt::WA_QuitOnClose, false);
    // Ctrl+W closes it, as it does other windows on a Linux desktop.
    auto* close = new QShortcut(QKeySequence::Close, &window_);
    QObject::connect(close, &QShortcut::activated, [this] { window_.close(); });
    auto* layout = new QVBoxLayout(&window_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(false);
    layout->addWidget(scroll_);
}

std::pair<std::string, std::string> StatusWindow::runningTexts(bool ready) {
    if (ready) {
        return {"quillmeter is running in your tray.",
                "If you can't see its icon, the tray is full and Linux has hidden it. Open "
                "quillmeter again any time to get this window."};
    }
    return {"quillmeter isn't running yet.",
            "The reason is below. Open quillmeter again any time to get this window."};
}

StatusWindow::Explanation StatusWindow::explanation(const Requirement& requirement) {
    if (const auto* old = std::get_if<Requirement::NeedsMacOS27>(&requirement.value)) {
        return {"quillmeter needs Linux 27",
                "This computer runs Linux " + old->current +
                    ". quillmeter signs your token counts with its device attestation key, which "
                    "needs Linux 27. Claude Code and Codex keep working as before, without "
                    "quillmeter.",
                "Update your system. On a work computer, your IT team decides when Linux 27 "
                "arrives."};
    }
    return {"This computer can't sign token counts",
            "quillmeter signs every count with its device attestation key, and Linux says it "
            "isn't available here, which happens in virtual machines, for example. Claude Code "
            "and Codex keep working as before, without quillmeter.",
            ""};
}

void StatusWindow::replaceContent(QWidget* content) {
    if (QWidget* old = scroll_->takeWidget()) {
        // Out of the window at once; deleted once the event that led here has been handled,
        // since that event may come from one of its own buttons.
        old->hide();
        old->deleteLater();
    }
    scroll_->setWidget(content);
    content->adjustSize();
    fitToScreen();
}

void StatusWindow::fitToScreen() {
    const QWidget* content = scroll_->widget();
    if (content == nullptr) return;
    const QSize wanted = content->size();
    // The window never grows past the screen's free height (less the frame the window
    // manager adds): a taller content scrolls, so the buttons at its end stay reachable.
    const QScreen* screen = window_.screen();
    int room = wanted.height();
    if (screen != nullptr) {
        const int frame = window_.isVisible()
                              ? window_.frameGeometry().height() - window_.geometry().height()
                              : 0;
        room = screen->availableGeometry().height() - std::max(frame, kFrameAllowance);
    }
    const int height = std::clamp(wanted.height(), 1, std::max(room, 1));
    const int bar = height < wanted.height() ? scroll_->verticalScrollBar()->sizeHint().width() : 0;
    scroll_->setFixedSize(wanted.width() + bar, height);
    window_.layout()->activate();
    window_.adjustSize();
}

void StatusWindow::render(const AppState& state) {
    if (state.requirement) {
        showCantRun(*state.requirement);
    } else {
        showRunning(state);
    }
}

void StatusWindow::showRunning(const AppState& state) {
    auto* content = new QWidget;
    auto* stack = column(content, kRunningWidth, 20, 10);

    const auto [headline, body] = runningTexts(state.ready);
    stack->addWidget(heading(headline));
    stack->addWidget(secondary(body));
    stack->addWidget(divider());

    showUsage(*stack, state.usage);
    for (const auto& entry : Controls::entries(state)) {
        switch (entry.kind) {
            case Controls::Kind::text:
                stack->addWidget(wrapped(entry.label));
                break;
            case Controls::Kind::separator:
                stack->addWidget(divider());
                break;
            case Controls::Kind::toggle: {
                auto* box = new QCheckBox(QString::fromStdString(entry.label));
                box->setChecked(entry.checked);
                box->setEnabled(entry.enabled);
                const auto action = entry.action;
                const bool wanted = !entry.checked;
                // The box shows the model's state: it is set back until the model answers.
                QObject::connect(box, &QCheckBox::clicked, [this, box, action, wanted] {
                    box->setChecked(!wanted);
                    act_(action, wanted);
                });
                stack->addWidget(box);
                break;
            }
            case Controls::Kind::button: {
                auto* button = new QPushButton(QString::fromStdString(entry.label));
                button->setEnabled(entry.enabled);
                const auto action = entry.action;
                QObject::connect(button, &QPushButton::clicked,
                                 [this, action] { act_(action, false); });
                auto* row = new QHBoxLayout;
                row->addWidget(button);
                row->addStretch();
                stack->addLayout(row);
                break;
            }
        }
    }
    replaceContent(content);
}

void StatusWindow::showCantRun(const Requirement& requirement) {
    auto* content = new QWidget;
    auto* stack = column(content, 420, 24, 12);

    const Explanation e = explanation(requirement);
    auto* title = new QLabel(QString::fromStdString(e.title));
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    stack->addWidget(title);
    stack->addWidget(wrapped(e.body));
    if (!e.note.empty()) {
        stack->addWidget(secondary(e.note));
    }
    stack->addSpacing(4);
    auto* row = new QHBoxLayout;
    auto* quit = new QPushButton("Quit quillmeter");
    QObject::connect(quit, &QPushButton::clicked, [this] { act_(Controls::Action::quit, false); });
    row->addWidget(quit);
    row->addStretch();
    stack->addLayout(row);
    replaceContent(content);
}

void StatusWindow::show() {
    window_.show();
    window_.raise();
    window_.activateWindow();
}

}  // namespace quillmeter
