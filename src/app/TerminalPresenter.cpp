#include "app/TerminalPresenter.h"

#include "app/PublishedText.h"
#include "session/Desktop.h"

namespace quillmeter {

void TerminalPresenter::showStatus() {
    question_.prompt().say(statusText_());
}

void TerminalPresenter::askToConnect(std::string_view title, std::string_view body,
                                     std::function<void(bool)> answered) {
    if (!question_.prompt().inputIsTerminal()) {
        answered(false);
        return;
    }
    question_.ask(std::string(title), std::string(body), {"y", PublishedText::connectContinue},
                  {"n", PublishedText::connectCancel}, std::move(answered));
}

void TerminalPresenter::open(const std::string& target) {
    if (Desktop::present()) Desktop::open(target);
}

}  // namespace quillmeter
