#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Cancellation.h"
#include "session/TerminalPrompt.h"

namespace quillmeter {

// A question of a TerminalPrompt asked on a thread of its own, so that the caller's executor
// goes on serving while the terminal waits for the answer. One question at a time.
class TerminalQuestion {
  public:
    explicit TerminalQuestion(TerminalPrompt prompt) : prompt_(prompt) {}
    // Ends a question still waiting (with its second choice) and joins its thread.
    ~TerminalQuestion();
    TerminalQuestion(const TerminalQuestion&) = delete;
    TerminalQuestion& operator=(const TerminalQuestion&) = delete;

    const TerminalPrompt& prompt() const { return prompt_; }

    // Asks as TerminalPrompt::ask does and calls `answered` once, on the question's thread,
    // with true for the first choice. While another question waits, and once cancelled,
    // `answered` gets false at once on the calling thread and nothing is asked. The choices'
    // texts are constants of the program: they must outlive the question.
    void ask(std::string title, std::string body, TerminalPrompt::Choice first,
             TerminalPrompt::Choice second, std::function<void(bool)> answered);

    // Ends a question waiting for its answer with the second choice, and answers later ones
    // so at once. Safe from any thread.
    void cancel() { cancel_.cancel(); }
    // Cancels, and waits until a question's answer has been given.
    void end();

  private:
    TerminalPrompt prompt_;
    Cancellation cancel_;
    std::thread thread_;
    // Raised by the question's thread when its answer has been given.
    std::shared_ptr<std::atomic<bool>> finished_;
};

}  // namespace quillmeter
