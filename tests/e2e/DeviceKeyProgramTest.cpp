// The real program with a TPM (swtpm) and without one: which key signs its counts, what
// `quillmeter status` and `quillmeter verify` say of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "e2e/ProgramFixture.h"
#include "support/Now.h"
#include "support/Program.h"
#include "support/Sandbox.h"
#include "support/SoftwareTPM.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::TestClient;
using test::TestUpstream;

[[maybe_unused]] const bool kSandboxed = test::Sandbox::registerForAllTests();

const std::string kBody = R"({"model":"gpt-5","input":"hi","stream":true})";

class DeviceKeyProgramTest : public test::ProgramFixture {
  protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        if (IsSkipped()) return;
        agentsToCount();
        upstream_.emplace(ca_, std::vector<std::string>{"api.anthropic.com", "chatgpt.com"}, 443);
        upstream_->respond([](const TestUpstream::Request&) {
            auto r = TestUpstream::Response::eventStream(
                {"event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
                 "{\"id\":\"resp_tpm\",\"object\":\"response\",\"model\":\"gpt-5\",\"usage\":"
                 "{\"input_tokens\":100,\"output_tokens\":7}}}\n\n"});
            r.headers.push_back({"Date", test::httpDateNow()});
            r.headers.push_back({"request-id", "req_tpm"});
            return r;
        });
        program_.emplace(dir_ / "bundle");
        ca_.writeAnchors(program_->resources());
    }

    // Runs the program with `tcti` as its TPM, counts one Codex response, and gives what
    // `status` said while it ran and what `verify` says afterwards.
    void countOnce(const std::string& tcti, std::string& status, std::string& verified) {
        auto env = environment();
        env["QUILLMETER_TPM_TCTI"] = tcti;
        ASSERT_TRUE(program_->start({"--headless"}, env));
        ASSERT_TRUE(test::eventually([&] { return relayAnswers(); })) << program_->output();
        auto answer = TestClient::exchange(
            7777,
            "POST /chatgpt/codex/responses HTTP/1.1\r\nHost: 127.0.0.1:7777\r\n"
            "Content-Length: " +
                std::to_string(kBody.size()) + "\r\n\r\n" + kBody);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(test::eventually([&] {
            return dir_.read("home/.local/share/Quillmeter/ledger.jsonl").find("resp_tpm") !=
                   std::string::npos;
        })) << program_->output();
        test::Program asker(dir_ / "asker");
        ASSERT_TRUE(asker.start({"status"}, env));
        (void)asker.wait();
        status = asker.output();
        EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();

        test::Program verifier(dir_ / "verifier");
        ASSERT_TRUE(verifier.start({"verify"}, env));
        EXPECT_EQ(verifier.wait(), 0) << verifier.output();
        verified = verifier.output();
    }

    std::optional<TestUpstream> upstream_;
    std::optional<test::Program> program_;
};

TEST_F(DeviceKeyProgramTest, CountsAreSignedInTheTPMWhereThereIsOne) {
    if (auto missing = test::SoftwareTPM::missing(); !missing.empty()) GTEST_SKIP() << missing;
    std::filesystem::create_directories(dir_ / "tpm");
    test::SoftwareTPM tpm(dir_ / "tpm");
    std::string reason;
    ASSERT_TRUE(tpm.start(&reason)) << reason;
    std::string status, verified;
    countOnce(tpm.tcti(), status, verified);
    EXPECT_NE(status.find("device key: TPM, not yet vouched for\n"), std::string::npos) << status;
    EXPECT_NE(verified.find("Device key: hardware key (TPM), not yet vouched for"),
              std::string::npos)
        << verified;
    EXPECT_NE(verified.find("Ledger: 1 lines, 1 counted"), std::string::npos) << verified;
    EXPECT_NE(verified.find("Result: verified"), std::string::npos) << verified;
}

TEST_F(DeviceKeyProgramTest, WithoutATPMTheSoftwareKeySignsAndSaysWhy) {
    std::string status, verified;
    countOnce("device:" + (dir_ / "tpmrm0").string(), status, verified);
    EXPECT_NE(status.find("device key: software (no TPM (" + (dir_ / "tpmrm0").string() +
                          " does not exist))"),
              std::string::npos)
        << status;
    EXPECT_NE(verified.find("Device key: software key: proves possession only"), std::string::npos)
        << verified;
}

}  // namespace
}  // namespace quillmeter
