#include "ui/DesktopShell.h"

#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/AppModel.h"
#include "platform/SerialQueue.h"
#include "session/Desktop.h"
#include "ui/Icons.h"

namespace quillmeter {

// The model's questions and requests, carried out on the interface's thread. A question is a
// window-modal dialog opened without a nested event loop: it reports its answer when closed,
// and neither thread waits for it.
class DesktopShell::Dialogs : public Presenter, public ConsentPrompt {
  public:
    explicit Dialogs(DesktopShell& shell) : shell_(shell) {}
    ~Dialogs() override {
        // A question still open when the program ends goes unanswered.
        if (open_ != nullptr) {
            QObject::disconnect(open_, nullptr, nullptr, nullptr);
            delete open_;
        }
    }

    void showStatus() override {
        shell_.onInterface([this] { shell_.window_.show(); });
    }

    void askToConnect(std::string_view title, std::string_view body,
                      std::function<void(bool)> answered) override {
        ask(title, body, "Continue", "Cancel", std::move(answered));
    }

    void copy(const std::string& text) override {
        shell_.onInterface([text] {
            QClipboard* clipboard = QGuiApplication::clipboard();
            clipboard->clear();
            clipboard->setText(QString::fromStdString(text));
        });
    }

    void open(const std::string& target) override { Desktop::open(target); }

    // Rejects the open dialog, and makes later questions answer no without showing one.
    void cancel() {
        cancelled_ = true;
        shell_.onInterface([this] {
            if (open_ != nullptr) open_->reject();
        });
    }

    bool canAsk() const override { return true; }
    void ask(std::string_view title, std::string_view body,
             std::function<void(bool)> answered) override {
        ask(title, body, std::string(ConsentPrompt::setUp), std::string(ConsentPrompt::notNow),
            std::move(answered));
    }

  private:
    // An alert with two buttons, the first the default. One at a time: a question asked
    // while another is open is answered with its second choice.
    void ask(std::string_view title, std::string_view body, const std::string& first,
             const std::string& second, std::function<void(bool)> answered) {
        const QString text = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
        const QString info = QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()));
        shell_.onInterface([this, text, info, first, second, answered = std::move(answered)] {
            if (cancelled_ || open_ != nullptr) {
                answered(false);
                return;
            }
            auto* box = new QMessageBox;
            box->setWindowTitle("quillmeter");
            // The question in bold beside the program's icon, its explanation below.
            box->setIconPixmap(Icons::draw(Icons::Symbol::running, 48));
            box->setTextFormat(Qt::RichText);
            box->setText("<b>" + text.toHtmlEscaped() + "</b>");
            box->setInformativeText(info);
            QPushButton* yes =
                box->addButton(QString::fromStdString(first), QMessageBox::AcceptRole);
            box->addButton(QString::fromStdString(second), QMessageBox::RejectRole);
            box->setDefaultButton(yes);
            QObject::connect(box, &QMessageBox::finished, [this, box, yes, answered] {
                open_ = nullptr;
                const bool agreed = box->clickedButton() == yes;
                box->deleteLater();
                answered(agreed);
            });
            open_ = box;
            box->open();
            box->raise();
            box->activateWindow();
        });
    }

    DesktopShell& shell_;
    std::atomic<bool> cancelled_{false};
    QMessageBox* open_ = nullptr;  // the dialog on screen; the interface's thread only
};

std::unique_ptr<Shell> DesktopShell::make(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) return nullptr;
    }
    if (!Desktop::present()) return nullptr;
    return std::make_unique<DesktopShell>(argc, argv);
}

DesktopShell::DesktopShell(int argc, char** argv)
    : argc_(argc),
      app_(argc_, argv),
      tray_([this](Controls::Action action, bool on) { act(action, on); }),
      window_([this](Controls::Action action, bool on) { act(action, on); }),
      dialogs_(std::make_unique<Dialogs>(*this)) {
    presenter_ = dialogs_.get();
    consent_ = dialogs_.get();
    // Closing the window hides it; only "Quit" (or a signal) ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("quillmeter");
    // The window's icon in title bars and task lists, and the desktop entry it belongs to.
    QApplication::setWindowIcon(Icons::running());
    QGuiApplication::setDesktopFileName("quillmeter");
}

DesktopShell::~DesktopShell() = default;

void DesktopShell::onInterface(std::function<void()> work) {
    QMetaObject::invokeMethod(&app_, std::move(work), Qt::QueuedConnection);
}

void DesktopShell::attach(AppModel& model, SerialQueue& main) {
    model_ = &model;
    main_ = &main;
    ledgerFolder_ = model.directories().data.string();
    changelog_ = "https://" + model.settings().publishHost + "/_app/CHANGELOG.txt";
    // Runs on the model's executor: copy what the views need, then hand it over.
    model.observe([this](AppState state) {
        onInterface([this, state = std::move(state)] { render(state); });
    });
    render(model.state());
    if (!tray_.show()) {
        // No tray on this desktop (yet): the window stands in, and the tray is tried again.
        window_.show();
        trayRetry_ = new QTimer(&app_);
        QObject::connect(trayRetry_, &QTimer::timeout, [this] {
            if (tray_.show()) trayRetry_->stop();
        });
        trayRetry_->start(5000);
    }
}

void DesktopShell::render(const AppState& state) {
    state_ = state;
    tray_.render(state);
    window_.render(state);
}

void DesktopShell::act(Controls::Action action, bool on) {
    AppModel* model = model_;
    switch (action) {
        case Controls::Action::setClaude:
            main_->post([model, on] { model->setClaude(on); });
            break;
        case Controls::Action::setCodex:
            main_->post([model, on] { model->setCodex(on); });
            break;
        case Controls::Action::setLoginItem:
            main_->post([model, on] { model->setLoginItem(on); });
            break;
        case Controls::Action::connect:
            main_->post([model] { model->connect(); });
            break;
        case Controls::Action::publish:
            main_->post([model] { model->publish(); });
            break;
        case Controls::Action::openPage:
            if (state_.page) Desktop::open(*state_.page);
            break;
        case Controls::Action::openLedgerFolder:
            Desktop::open(ledgerFolder_);
            break;
        case Controls::Action::openChangelog:
            Desktop::open(changelog_);
            break;
        case Controls::Action::showStatus:
            window_.show();
            break;
        case Controls::Action::quit:
            // The orderly quit: the model restores the agents, then the interface ends.
            main_->post([this, model] {
                model->willTerminate();
                quit();
            });
            break;
        case Controls::Action::none:
            break;
    }
}

int DesktopShell::run() {
    return QApplication::exec();
}

void DesktopShell::cancelQuestions() {
    dialogs_->cancel();
}

void DesktopShell::quit() {
    onInterface([] { QApplication::quit(); });
}

}  // namespace quillmeter
