#pragma once

#include <string>

#include "app/Shell.h"
#include "app/TerminalPresenter.h"
#include "setup/TerminalConsent.h"

namespace quillmeter {

// The application without a desktop: the main executor runs on the main thread, the status
// line goes to standard output whenever it changes, and questions are asked on the terminal.
class TerminalShell : public Shell {
  public:
    TerminalShell();

    bool ownsMainThread() const override { return false; }
    Presenter& presenter() override { return presenter_; }
    ConsentPrompt& consent() override { return consent_; }
    void attach(AppModel& model, SerialQueue& main) override;
    int run() override;
    void quit() override;
    void cancelQuestions() override {
        consent_.cancel();
        presenter_.cancel();
    }

  private:
    AppModel* model_ = nullptr;
    SerialQueue* main_ = nullptr;
    TerminalPresenter presenter_;
    TerminalConsent consent_;
    std::string shown_;
};

}  // namespace quillmeter
