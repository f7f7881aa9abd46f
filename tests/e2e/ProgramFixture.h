// What the end-to-end tests of the real program share: the private network namespace (tests
// skip themselves without it), a temporary HOME, a private runtime directory for the
// program's status socket, the program's environment, and checks of what it did to the
// agents and the relay.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/Settings.h"
#include "support/Program.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"

namespace quillmeter::test {

class ProgramFixture : public ::testing::Test {
  protected:
    // The agents' own files before Quillmeter points them at itself.
    static constexpr const char* kClaudeSettings = "{}\n";
    static constexpr const char* kCodexConfig = "model = \"gpt-5\"\n";

    // Derived fixtures call this first and return when `IsSkipped()`.
    void SetUp() override {
        if (!Sandbox::problem().empty()) {
            GTEST_SKIP() << "no private network namespace: " << Sandbox::problem();
        }
        home_ = dir_ / "home";
        data_ = home_ / ".local/share/Quillmeter";
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    }

    // Both agents set up (Codex signed in with ChatGPT), the first-run question answered and
    // both to be counted.
    void agentsToCount() const {
        dir_.write("home/.claude/settings.json", kClaudeSettings);
        dir_.write("home/.codex/auth.json", R"({"auth_mode":"chatgpt"})");
        dir_.write("home/.codex/config.toml", kCodexConfig);
        dir_.write("home/.config/quillmeter/defaults.json",
                   R"({"countClaude":true,"countCodex":true,"setupAsked":true})");
    }

    std::map<std::string, std::string> environment() const {
        return {{"HOME", home_.string()},
                {"PATH", "/usr/bin:/bin"},
                {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
    }

    bool agentsPointHere() const {
        return dir_.read("home/.claude/settings.json").find("HTTPS_PROXY") != std::string::npos &&
               dir_.read("home/.codex/config.toml").find("127.0.0.1:7777") != std::string::npos;
    }

    // The system's certificate store trusts the test CA alone, so the program's own HTTPS
    // requests reach the fakes.
    void trustTestCA() const {
        std::string reason;
        ASSERT_TRUE(Sandbox::trustOnly(ca_.certificatePEM(), &reason)) << reason;
    }

    // GitHub and the publishing server as one fake on port 443, trusted through the system's
    // store: the device flow with the user code "WDJB-MJHT", answered with `token` once
    // `authorized` says so (at once without it), gist creation, and publishing.
    void fakeGitHub(std::optional<TestUpstream>& fake, const std::string& token,
                    std::function<bool()> authorized = {}) const {
        trustTestCA();
        const Settings s = Settings::compiled(std::filesystem::path());
        fake.emplace(ca_, std::vector<std::string>{s.githubWebHost, s.githubAPIHost, s.publishHost},
                     443);
        fake->respond([token, authorized](const TestUpstream::Request& r) {
            using Response = TestUpstream::Response;
            if (r.target == "/login/device/code") {
                return Response::json(R"({"device_code":"dev-e2e","user_code":"WDJB-MJHT",)"
                                      R"("verification_uri":"https://github.com/login/device",)"
                                      R"("interval":1})");
            }
            if (r.target == "/login/oauth/access_token") {
                if (authorized && !authorized()) {
                    return Response::json(R"({"error":"authorization_pending"})");
                }
                return Response::json(R"({"access_token":")" + token + R"("})");
            }
            if (r.target == "/gists") {
                return Response::json(R"({"id":"0123abcd","owner":{"login":"octocat"}})", 201);
            }
            if (r.target == "/api/publish") {
                return Response::json(R"({"url":"https://quillmeter.invalid/octocat"})");
            }
            return Response::json("{}", 404);
        });
    }

    // What `quillmeter status` says of the running instance.
    std::string status() const {
        Program asker(dir_ / "asker");
        if (!asker.start({"status"}, environment())) return {};
        (void)asker.wait();
        return asker.output();
    }

    static bool relayAnswers() {
        const int fd = TestClient::connectTo(7777);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

    TestCA ca_;
    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path data_;
};

}  // namespace quillmeter::test
