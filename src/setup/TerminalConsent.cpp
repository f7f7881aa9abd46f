#include "setup/TerminalConsent.h"

namespace quillmeter {

bool TerminalConsent::canAsk() const {
    return prompt_.inputIsTerminal();
}

bool TerminalConsent::ask(std::string_view title, std::string_view body) {
    if (!canAsk()) return false;
    return prompt_.ask(title, body, {"s", setUp}, {"n", notNow});
}

}  // namespace quillmeter
