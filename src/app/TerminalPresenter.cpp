#include "app/TerminalPresenter.h"

#include "app/PublishedText.h"
#include "session/Desktop.h"

namespace quillmeter {

void TerminalPresenter::showStatus() {
    terminal_.say(statusText_());
}

bool TerminalPresenter::askToConnect(std::string_view title, std::string_view body) {
    if (!terminal_.inputIsTerminal()) return false;
    return terminal_.ask(title, body, {"y", PublishedText::connectContinue},
                         {"n", PublishedText::connectCancel});
}

void TerminalPresenter::open(const std::string& target) {
    if (Desktop::present()) Desktop::open(target);
}

}  // namespace quillmeter
