#include "session/TerminalPrompt.h"

#include <poll.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "platform/Cancellation.h"

namespace quillmeter {
namespace {

// Waits until `fd` has input (or its end); false once `cancel` is raised. Looks at the flag
// ten times a second.
bool awaitInput(int fd, const Cancellation* cancel) {
    if (cancel == nullptr) return true;
    for (;;) {
        if (cancel->cancelled()) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the read reports what went wrong
    }
}

// One line of input without its line end; reading stops at the line feed so nothing after
// it is taken from the terminal. Empty when cancelled.
std::string readLine(int fd, const Cancellation* cancel) {
    std::string line;
    for (;;) {
        if (!awaitInput(fd, cancel)) return {};
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return line;
        line.push_back(c);
        if (line.size() > 256) return line;
    }
}

std::string lowered(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

std::string trimmed(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

bool TerminalPrompt::inputIsTerminal() const {
    return ::isatty(input_) == 1;
}

void TerminalPrompt::say(std::string_view text) const {
    writeAll(output_, text);
}

void TerminalPrompt::complain(std::string_view text) const {
    writeAll(errors_, text);
}

bool TerminalPrompt::ask(std::string_view title, std::string_view body, Choice first, Choice second,
                         const Cancellation* cancel) const {
    std::string question = "\n";
    question.append(title).append("\n\n").append(body).append("\n\n");
    question.append("[").append(first.key).append("] ").append(first.label);
    question.append("   [").append(second.key).append("] ").append(second.label).append("\n> ");
    say(question);
    const std::string answer = trimmed(lowered(readLine(input_, cancel)));
    return answer == lowered(first.key) || answer == lowered(first.label) || answer == "y" ||
           answer == "yes";
}

}  // namespace quillmeter
