#include "app/TerminalShell.h"

#include <cstdio>

#include "app/AppModel.h"
#include "platform/SerialQueue.h"

namespace quillmeter {

TerminalShell::TerminalShell()
    : presenter_([this] {
          return model_ != nullptr ? AppModel::statusText(model_->state()) : std::string();
      }) {}

void TerminalShell::attach(AppModel& model, SerialQueue& main) {
    model_ = &model;
    main_ = &main;
    model.observe([this](const AppState& state) {
        if (state.status == shown_) return;
        shown_ = state.status;
        std::printf("quillmeter: %s\n", shown_.c_str());
        std::fflush(stdout);
    });
}

int TerminalShell::run() {
    main_->run();
    // The questions' threads give their answers to the executor before it goes.
    consent_.end();
    presenter_.end();
    return 0;
}

void TerminalShell::quit() {
    main_->stop();
}

}  // namespace quillmeter
