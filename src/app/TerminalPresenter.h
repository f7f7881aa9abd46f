#pragma once

#include <functional>
#include <string>

#include "app/Presenter.h"
#include "session/TerminalQuestion.h"

namespace quillmeter {

// The user interface of a run without a desktop: the status window's texts go to standard
// output, the connection question is asked when standard input is a terminal (on a thread of
// its own), there is no
// clipboard, and addresses open in a browser only where a desktop session exists.
class TerminalPresenter : public Presenter {
  public:
    // `statusText` gives what the status window would show.
    explicit TerminalPresenter(std::function<std::string()> statusText,
                               TerminalPrompt terminal = TerminalPrompt())
        : statusText_(std::move(statusText)), question_(terminal) {}

    void showStatus() override;
    void askToConnect(std::string_view title, std::string_view body,
                      std::function<void(bool)> answered) override;
    void copy(const std::string&) override {}
    void open(const std::string& target) override;

    // Ends a question waiting for its answer with "Cancel", and answers later ones so at once.
    // Safe from any thread.
    void cancel() { question_.cancel(); }
    // Cancels, and waits until the answer of a question has been given.
    void end() { question_.end(); }

  private:
    std::function<std::string()> statusText_;
    TerminalQuestion question_;
};

}  // namespace quillmeter
