#pragma once

#include <unistd.h>

#include <string_view>

namespace quillmeter {

class Cancellation;

// A question with two choices on a terminal (or any pair of descriptors), for runs without a
// desktop. The answer is one line: the first choice is taken for its key, its label, "y" or
// "yes" in any letter case and with surrounding blanks; any other line, or the end of the
// input, is the second choice. The descriptors stay owned by the caller.
class TerminalPrompt {
  public:
    struct Choice {
        std::string_view key;    // "s"
        std::string_view label;  // "Set up"
    };

    explicit TerminalPrompt(int input = STDIN_FILENO, int output = STDOUT_FILENO,
                            int errors = STDERR_FILENO)
        : input_(input), output_(output), errors_(errors) {}

    bool inputIsTerminal() const;

    // Writes the title, a blank line, the body, and the choices as "[s] Set up   [n] Not now",
    // then reads the answer. True for the first choice. Once `cancel` (if given) is raised,
    // the wait for the answer ends with the second choice.
    bool ask(std::string_view title, std::string_view body, Choice first, Choice second,
             const Cancellation* cancel = nullptr) const;

    // Writes `text` as it is, to the output or to the error output.
    void say(std::string_view text) const;
    void complain(std::string_view text) const;

  private:
    int input_;
    int output_;
    int errors_;
};

}  // namespace quillmeter
