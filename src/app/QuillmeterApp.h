#pragma once

#include "app/Shell.h"

namespace quillmeter {

// The program entry. "--restore-agents" (the watchdog's run after an early crash) restores
// both agents and exits before anything else starts; "status", "publish", "connect",
// "verify" and "report" are commands for terminals; "--help" and "--version" print and exit,
// and any other word is a usage error (exit 2). Otherwise the application runs, under
// the desktop shell or on the terminal ("--headless", or no display), until the user quits
// or SIGTERM, SIGINT or SIGHUP quits it in order (watchdog stopped, agents restored, exit 0).
class QuillmeterApp {
  public:
    // `desktop` makes the desktop shell where there is a desktop; without one, or when it
    // declines, the application runs on the terminal.
    static int main(int argc, char** argv, const DesktopFactory& desktop = {});

    // What "--help" prints: every command and option, as the manual page has them.
    static const char* const help;
};

}  // namespace quillmeter
