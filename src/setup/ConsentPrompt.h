#pragma once

#include <functional>
#include <string_view>

namespace quillmeter {

// Asks the user, once, whether Quillmeter may set up the agents. Implementations: the
// terminal (TerminalConsent) and the desktop dialog. The texts come from AgentSetup; the
// prompt only presents them with its two choices, "Set up" first and "Not now" second.
class ConsentPrompt {
  public:
    static constexpr std::string_view setUp = "Set up";
    static constexpr std::string_view notNow = "Not now";

    virtual ~ConsentPrompt() = default;

    // Whether the question can be put to the user at all (a terminal prompt needs a
    // terminal). When it cannot, `ask` answers false without asking.
    virtual bool canAsk() const = 0;
    // Shows the question and returns at once; `answered` runs once, on any thread, when the
    // user has answered: true only when the user chose "Set up"; any other outcome (the other
    // choice, closing, end of input, a quit) is false.
    virtual void ask(std::string_view title, std::string_view body,
                     std::function<void(bool)> answered) = 0;
};

}  // namespace quillmeter
