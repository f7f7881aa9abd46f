#pragma once

#include <functional>
#include <string>

#include "app/Presenter.h"
#include "session/TerminalPrompt.h"

namespace quillmeter {

// The user interface of a run without a desktop: the status window's texts go to standard
// output, the connection question is asked when standard input is a terminal, there is no
// clipboard, and addresses open in a browser only where a desktop session exists.
class TerminalPresenter : public Presenter {
  public:
    // `statusText` gives what the status window would show.
    explicit TerminalPresenter(std::function<std::string()> statusText,
                               TerminalPrompt terminal = TerminalPrompt())
        : statusText_(std::move(statusText)), terminal_(terminal) {}

    void showStatus() override;
    bool askToConnect(std::string_view title, std::string_view body) override;
    void copy(const std::string&) override {}
    void open(const std::string& target) override;

  private:
    std::function<std::string()> statusText_;
    TerminalPrompt terminal_;
};

}  // namespace quillmeter
