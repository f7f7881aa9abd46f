#include "setup/TerminalConsent.h"

namespace quillmeter {

bool TerminalConsent::canAsk() const {
    return question_.prompt().inputIsTerminal();
}

void TerminalConsent::ask(std::string_view title, std::string_view body,
                          std::function<void(bool)> answered) {
    if (!canAsk()) {
        answered(false);
        return;
    }
    question_.ask(std::string(title), std::string(body), {"s", setUp}, {"n", notNow},
                  std::move(answered));
}

}  // namespace quillmeter
