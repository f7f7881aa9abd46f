#pragma once

#include "platform/Cancellation.h"
#include "session/TerminalPrompt.h"
#include "setup/ConsentPrompt.h"

namespace quillmeter {

// The consent question on a terminal, for runs without a desktop. It is asked only when the
// input is a terminal; the answer is one line, and only "s", "set up", "y" or "yes" (in any
// case) choose "Set up". The descriptors stay owned by the caller.
class TerminalConsent : public ConsentPrompt {
  public:
    explicit TerminalConsent(int input = STDIN_FILENO, int output = STDOUT_FILENO)
        : prompt_(input, output) {}

    bool canAsk() const override;
    bool ask(std::string_view title, std::string_view body) override;

    // Ends a question waiting for its answer with "Not now", and answers later ones so at
    // once. Safe from any thread.
    void cancel() { cancel_.cancel(); }

  private:
    TerminalPrompt prompt_;
    Cancellation cancel_;
};

}  // namespace quillmeter
