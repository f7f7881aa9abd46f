#include "setup/TerminalConsent.h"

#include <cctype>
#include <cerrno>
#include <string>

namespace quillmeter {
namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One line of input without its line end; reading stops at the line feed so nothing after
// it is taken from the terminal.
std::string readLine(int fd) {
    std::string line;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return line;
        line.push_back(c);
        if (line.size() > 256) return line;
    }
}

std::string normalised(std::string answer) {
    std::string out;
    for (char c : answer) {
        if (c == '\r') continue;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    std::size_t first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    std::size_t last = out.find_last_not_of(" \t");
    return out.substr(first, last - first + 1);
}

}  // namespace

bool TerminalConsent::canAsk() const {
    return ::isatty(input_) == 1;
}

bool TerminalConsent::ask(std::string_view title, std::string_view body) {
    if (!canAsk()) return false;
    std::string question = "\n";
    question.append(title).append("\n\n").append(body).append("\n\n");
    question.append("[s] ").append(setUp).append("   [n] ").append(notNow).append("\n> ");
    writeAll(output_, question);
    const std::string answer = normalised(readLine(input_));
    return answer == "s" || answer == "set up" || answer == "y" || answer == "yes";
}

}  // namespace quillmeter
