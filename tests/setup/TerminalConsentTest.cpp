#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "setup/TerminalConsent.h"

namespace quillmeter {
namespace {

// A pseudo-terminal: the prompt talks to its terminal side, the test types on the other.
struct Terminal {
    int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
    int device = -1;

    Terminal() {
        if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) return;
        device = ::open(::ptsname(controller), O_RDWR | O_NOCTTY);
    }
    ~Terminal() {
        if (device >= 0) ::close(device);
        if (controller >= 0) ::close(controller);
    }
    void type(const std::string& keys) const {
        ASSERT_EQ(::write(controller, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    std::string shown() const {
        std::string out;
        char buf[4096];
        int flags = ::fcntl(controller, F_GETFL);
        ::fcntl(controller, F_SETFL, flags | O_NONBLOCK);
        for (ssize_t n; (n = ::read(controller, buf, sizeof buf)) > 0;) out.append(buf, n);
        ::fcntl(controller, F_SETFL, flags);
        return out;
    }
};

// The answer to one question, waited for here.
bool answer(TerminalConsent& consent, std::string_view title, std::string_view body) {
    std::promise<bool> answered;
    auto future = answered.get_future();
    consent.ask(title, body, [&](bool agreed) { answered.set_value(agreed); });
    return future.get();
}

TEST(TerminalConsentTest, OnlySetUpAgrees) {
    const std::pair<const char*, bool> answers[] = {
        {"s\n", true},  {"Set up\n", true}, {" YES \r\n", true},  {"y\n", true},
        {"n\n", false}, {"\n", false},      {"not now\n", false}, {"sure\n", false},
    };
    for (const auto& [keys, agrees] : answers) {
        Terminal terminal;
        ASSERT_GE(terminal.device, 0);
        TerminalConsent consent(terminal.device, terminal.device);
        ASSERT_TRUE(consent.canAsk());
        terminal.type(keys);
        EXPECT_EQ(answer(consent, "Count your AI agent usage?", "Body text."), agrees) << keys;
        const std::string shown = terminal.shown();
        EXPECT_NE(shown.find("Count your AI agent usage?"), std::string::npos);
        EXPECT_NE(shown.find("[s] Set up   [n] Not now"), std::string::npos);
    }
}

// The asker goes on with its work while the terminal waits; a second question meanwhile is
// not put on top of the first.
TEST(TerminalConsentTest, AskingReturnsAtOnceAndTheAnswerComesLater) {
    Terminal terminal;
    ASSERT_GE(terminal.device, 0);
    TerminalConsent consent(terminal.device, terminal.device);
    std::promise<bool> answered;
    auto first = answered.get_future();
    consent.ask("title", "body", [&](bool agreed) { answered.set_value(agreed); });
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    std::optional<bool> second;
    consent.ask("other", "body", [&](bool agreed) { second = agreed; });
    EXPECT_EQ(second, false);
    terminal.type("s\n");
    EXPECT_TRUE(first.get());
    EXPECT_EQ(terminal.shown().find("other"), std::string::npos);
}

TEST(TerminalConsentTest, AQuitEndsAQuestionWaitingForItsAnswer) {
    Terminal terminal;
    ASSERT_GE(terminal.device, 0);
    TerminalConsent consent(terminal.device, terminal.device);
    std::thread quit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        consent.cancel();
    });
    // Nobody answers: the question ends with "Not now" once the quit comes.
    EXPECT_FALSE(answer(consent, "title", "body"));
    quit.join();
    // A later question is answered at once, even with an answer typed.
    terminal.type("s\n");
    EXPECT_FALSE(answer(consent, "title", "body"));
}

TEST(TerminalConsentTest, WithoutATerminalNothingIsAsked) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "s\n", 2), 2);
    TerminalConsent consent(fds[0], fds[1]);
    EXPECT_FALSE(consent.canAsk());
    EXPECT_FALSE(answer(consent, "title", "body"));
    char buf[8];
    EXPECT_EQ(::read(fds[0], buf, sizeof buf), 2);  // the input was not consumed
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace quillmeter
