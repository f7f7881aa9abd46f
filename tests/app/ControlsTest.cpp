#include <gtest/gtest.h>

#include "app/Controls.h"
#include "support/RunningState.h"

namespace quillmeter {
namespace {

using Action = Controls::Action;
using Kind = Controls::Kind;

std::vector<std::string> labels(const std::vector<Controls::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.kind == Kind::separator ? "--" : e.label);
    return out;
}

TEST(ControlsTest, TheFullListFollowsTheModel) {
    auto entries = Controls::entries(test::runningState());
    EXPECT_EQ(labels(entries),
              (std::vector<std::string>{"relay on 127.0.0.1:7777", "1234 verified records", "--",
                                        "Count Claude Code", "Count Codex", "Open at login", "--",
                                        "not published yet", "Connect GitHub to publish…", "--",
                                        "Open ledger folder", "What's new in 1.2", "Quit"}));
    EXPECT_TRUE(entries[3].checked);
    EXPECT_FALSE(entries[4].checked);
    EXPECT_EQ(entries[8].action, Action::connect);

    // Connected, with an update note, without Codex signed in with ChatGPT.
    auto s = test::runningState();
    s.page = "https://quillmeter.invalid/octocat";
    s.updateNote = "update ready";
    s.codexAvailable = false;
    EXPECT_EQ(labels(Controls::entries(s)),
              (std::vector<std::string>{
                  "relay on 127.0.0.1:7777", "update ready", "1234 verified records", "--",
                  "Count Claude Code", "Open at login", "--", "not published yet", "Open my page",
                  "Publish now", "--", "Open ledger folder", "What's new in 1.2", "Quit"}));
}

TEST(ControlsTest, BeforeTheRelayRunsTheAgentTogglesAndConnectAreDisabled) {
    auto s = test::runningState();
    s.ready = false;
    s.status = "starting";
    for (const auto& e : Controls::entries(s)) {
        const bool needsRelay = e.action == Action::setClaude || e.action == Action::setCodex ||
                                e.action == Action::connect;
        if (e.kind == Kind::toggle || e.kind == Kind::button) {
            EXPECT_EQ(e.enabled, !needsRelay) << e.label;
        }
    }
}

TEST(ControlsTest, AnUnmetRequirementShowsTheShortList) {
    auto s = test::runningState();
    s.requirement = Requirement{Requirement::NoAppAttest{}};
    s.status = "not running: device attestation isn't available";
    auto entries = Controls::entries(s);
    EXPECT_EQ(labels(entries),
              (std::vector<std::string>{"Why quillmeter can't run…", s.status, "--", "Quit"}));
    EXPECT_EQ(entries[0].action, Action::showStatus);
}

TEST(ControlsTest, ATerminalSeesTextsAndToggles) {
    EXPECT_EQ(Controls::text(Controls::entries(test::runningState())),
              "relay on 127.0.0.1:7777\n1234 verified records\n[x] Count Claude Code\n"
              "[ ] Count Codex\n[ ] Open at login\nnot published yet\n");
}

}  // namespace
}  // namespace quillmeter
