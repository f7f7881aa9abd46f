#include "app/TerminalShell.h"

#include <cstdio>

#include "app/AppModel.h"
#include "platform/SerialQueue.h"

namespace quillmeter {

TerminalShell::TerminalShell()
    : presenter_([this] { return model_ != nullptr ? model_->statusText() : std::string(); }) {}

void TerminalShell::attach(AppModel& model, SerialQueue& main) {
    model_ = &model;
    main_ = &main;
    model.observe([this] {
        if (model_->status() == shown_) return;
        shown_ = model_->status();
        std::printf("quillmeter: %s\n", shown_.c_str());
        std::fflush(stdout);
    });
}

int TerminalShell::run() {
    main_->run();
    return 0;
}

void TerminalShell::quit() {
    main_->stop();
}

}  // namespace quillmeter
