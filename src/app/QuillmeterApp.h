#pragma once

namespace quillmeter {

// The program entry. "--restore-agents" (the watchdog's run after an early crash) restores
// both agents and exits before anything else starts. "verify" and "report" run that command
// (VerifyCommand, ReportCommand) and exit. Otherwise the application runs: for now
// always without a display ("--headless"), its status lines going to standard output, until
// SIGTERM, SIGINT or SIGHUP quits it in order (watchdog stopped, agents restored, exit 0).
class QuillmeterApp {
  public:
    static int main(int argc, char** argv);
};

}  // namespace quillmeter
