// The publishing commands of the real program, in a private network namespace where GitHub
// and the publishing server are local fakes trusted through the system's certificate store.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <mutex>

#include "attest/AttestationObject.h"
#include "e2e/ProgramFixture.h"
#include "ledger/Summary.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Settings.h"
#include "support/Program.h"
#include "support/Sandbox.h"
#include "support/SandboxedTests.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::TestUpstream;

const std::string kToken = "gho_e2e_token_never_kept";

class PublishingTest : public test::ProgramFixture {
  protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        if (IsSkipped()) return;
        fakeGitHub(upstream_, kToken);
        if (HasFatalFailure()) return;
        dir_.write("home/.config/quillmeter/defaults.json", R"({"setupAsked":true})");
        program_.emplace(dir_ / "bundle");
        ca_.writeAnchors(program_->resources());
    }

    // Runs one command to its end; its exit status.
    std::optional<int> run(const std::vector<std::string>& arguments) {
        if (!program_->start(arguments, environment())) return std::nullopt;
        return program_->wait(std::chrono::seconds(30));
    }

    std::optional<TestUpstream> upstream_;
    std::optional<test::Program> program_;
};

TEST_F(PublishingTest, ConnectAndPublishFromATerminalSendTheSignedSummaryUnchanged) {
    // A first run makes the device key, its attestation and a signed summary.
    ASSERT_TRUE(program_->start({"--headless"}, environment()));
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(data_ / "summary.json"); }))
        << program_->output();
    ASSERT_EQ(program_->stop(SIGTERM), 0) << program_->output();
    // The running program asked only for the update manifest: it is not connected.
    const std::size_t before = upstream_->received().size();
    for (const auto& r : upstream_->received()) EXPECT_EQ(r.target, "/_app/latest.json");

    EXPECT_EQ(run({"publish"}), 1);
    EXPECT_EQ(program_->output(), "publish failed: not connected to GitHub\n");
    EXPECT_EQ(upstream_->received().size(), before);

    dir_.write("answer", "n\n");
    program_->input(dir_ / "answer");
    EXPECT_EQ(run({"connect"}), 1);
    EXPECT_EQ(upstream_->received().size(), before);

    dir_.write("answer", "y\n");
    EXPECT_EQ(run({"connect"}), 0) << program_->output();
    const std::string output = program_->output();
    EXPECT_NE(output.find("Publish your usage to quillmeter.invalid?"), std::string::npos);
    EXPECT_NE(output.find("enter WDJB-MJHT at https://github.com/login/device"), std::string::npos)
        << output;
    EXPECT_NE(output.find("connected: https://quillmeter.invalid/octocat\npublished "),
              std::string::npos)
        << output;
    EXPECT_EQ(dir_.read("home/.local/share/Quillmeter/gist-id"), "0123abcd");
    EXPECT_EQ(dir_.read("home/.local/share/Quillmeter/github-login"), "octocat");

    program_->input("/dev/null");
    EXPECT_EQ(run({"publish"}), 0) << program_->output();
    EXPECT_EQ(program_->output().substr(0, 10), "published ");

    // What the server received carries summary.json's document, whose assertion verifies
    // with the attested key.
    std::vector<TestUpstream::Request> published;
    for (const auto& r : upstream_->received()) {
        if (r.target == "/api/publish") published.push_back(r);
        EXPECT_EQ(r.head.find(kToken) != std::string::npos, r.target == "/gists") << r.target;
    }
    ASSERT_EQ(published.size(), 2u);
    const auto body = JSON::parse(published.back().body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["login"], "octocat");
    EXPECT_EQ((*body)["gist_id"], "0123abcd");
    const auto file = JSON::parse(*Files::read(data_ / "summary.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ((*body)["published"], *file);
    const auto& document = (*body)["published"];
    auto attestation = Crypto::fromBase64(document["attestation"].get<std::string>());
    ASSERT_TRUE(attestation);
    auto point = AttestationObject::attestedKey(*attestation);
    ASSERT_TRUE(point);
    auto key = Crypto::p256FromPoint(*point);
    ASSERT_TRUE(key);
    EXPECT_TRUE(Summary::assertedCounter(document["summary"].get<std::string>(),
                                         document["assertion"].get<std::string>(), key->get(),
                                         Settings::compiled("").appIdentifier()));

    // The access token is nowhere on disk.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        if (!entry.is_regular_file()) continue;
        auto content = Files::read(entry.path());
        if (content) {
            EXPECT_EQ(content->find(kToken), std::string::npos) << entry.path();
        }
    }
}

}  // namespace
}  // namespace quillmeter
