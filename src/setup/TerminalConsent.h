#pragma once

#include "session/TerminalQuestion.h"
#include "setup/ConsentPrompt.h"

namespace quillmeter {

// The consent question on a terminal, for runs without a desktop. It is asked only when the
// input is a terminal, on a thread of its own; the answer is one line, and only "s", "set up",
// "y" or "yes" (in any case) choose "Set up". The descriptors stay owned by the caller.
class TerminalConsent : public ConsentPrompt {
  public:
    explicit TerminalConsent(int input = STDIN_FILENO, int output = STDOUT_FILENO)
        : question_(TerminalPrompt(input, output)) {}

    bool canAsk() const override;
    void ask(std::string_view title, std::string_view body,
             std::function<void(bool)> answered) override;

    // Ends a question waiting for its answer with "Not now", and answers later ones so at
    // once. Safe from any thread.
    void cancel() { question_.cancel(); }
    // Cancels, and waits until the answer of a question has been given.
    void end() { question_.end(); }

  private:
    TerminalQuestion question_;
};

}  // namespace quillmeter
