#include "session/TerminalQuestion.h"

namespace quillmeter {

TerminalQuestion::~TerminalQuestion() {
    end();
}

void TerminalQuestion::end() {
    cancel_.cancel();
    if (thread_.joinable()) thread_.join();
}

void TerminalQuestion::ask(std::string title, std::string body, TerminalPrompt::Choice first,
                           TerminalPrompt::Choice second, std::function<void(bool)> answered) {
    if (cancel_.cancelled() || (finished_ && !finished_->load())) {
        answered(false);
        return;
    }
    if (thread_.joinable()) thread_.join();
    finished_ = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, finished = finished_, title = std::move(title),
                           body = std::move(body), first, second, answered = std::move(answered)] {
        const bool agreed = prompt_.ask(title, body, first, second, &cancel_);
        finished->store(true);
        answered(agreed);
    });
}

}  // namespace quillmeter
