#pragma once

#include "app/AppState.h"

namespace quillmeter::test {

// The state of a program that runs, counts Claude Code, could count Codex and has not
// published yet: what the views and the controls are tested from.
inline AppState runningState() {
    AppState s;
    s.ready = true;
    s.status = "relay on 127.0.0.1:7777";
    s.records = 1234;
    s.claudeOn = true;
    s.codexAvailable = true;
    s.published = "not published yet";
    s.version = "1.2";
    return s;
}

}  // namespace quillmeter::test
