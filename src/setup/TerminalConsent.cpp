#include "setup/TerminalConsent.h"

namespace quillmeter {

bool TerminalConsent::canAsk() const {
    return prompt_.inputIsTerminal();
}

bool TerminalConsent::ask(std::string_view title, std::string_view body) {
    if (!canAsk() || cancel_.cancelled()) return false;
    return prompt_.ask(title, body, {"s", setUp}, {"n", notNow}, &cancel_);
}

}  // namespace quillmeter
