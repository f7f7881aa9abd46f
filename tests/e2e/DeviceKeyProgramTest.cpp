// The real program with a TPM (swtpm) and without one: which key signs its counts, what
// `quillmeter status` and `quillmeter verify` say of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <string>
#include <vector>

#include "e2e/ProgramFixture.h"
#include "support/Now.h"
#include "support/Program.h"
#include "support/Sandbox.h"
#include "support/SandboxedTests.h"
#include "support/SoftwareTPM.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::TestClient;
using test::TestUpstream;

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

    // Runs `quillmeter <arguments>` with `tcti` as its TPM; gives its exit status and output.
    int command(const std::vector<std::string>& arguments, const std::string& tcti,
                std::string& output) {
        auto env = environment();
        env["QUILLMETER_TPM_TCTI"] = tcti;
        test::Program run(dir_ / "command");
        if (!run.start(arguments, env)) return -1;
        auto status = run.wait();
        output = run.output();
        return status.value_or(-1);
    }

    // A software TPM in the test's folder, started; none (and the test skipped) without swtpm.
    test::SoftwareTPM* startTPM() {
        if (!test::SoftwareTPM::missing().empty()) return nullptr;
        std::filesystem::create_directories(dir_ / "tpm");
        tpm_.emplace(dir_ / "tpm");
        std::string reason;
        if (!tpm_->start(&reason)) {
            ADD_FAILURE() << reason;
            return nullptr;
        }
        return &*tpm_;
    }

    std::string noTPM() const { return "device:" + (dir_ / "tpmrm0").string(); }

    std::optional<TestUpstream> upstream_;
    std::optional<test::Program> program_;
    std::optional<test::SoftwareTPM> tpm_;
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

// A device whose counts a software key signed moves to the TPM: a new identity, the old one
// kept whole as a closed generation that verify and report still read.
TEST_F(DeviceKeyProgramTest, MovingToTheTPMKeepsTheSoftwareKeysCountsAsAClosedGeneration) {
    auto* tpm = startTPM();
    if (tpm == nullptr) GTEST_SKIP() << test::SoftwareTPM::missing();
    std::string status, verified, out;
    countOnce(noTPM(), status, verified);
    const std::string softwareKey = dir_.read("home/.local/share/Quillmeter/key-id");

    // Not while Quillmeter runs: its signer would race the move.
    auto env = environment();
    env["QUILLMETER_TPM_TCTI"] = noTPM();
    ASSERT_TRUE(program_->start({"--headless"}, env));
    ASSERT_TRUE(test::eventually([&] { return relayAnswers(); })) << program_->output();
    EXPECT_EQ(command({"key", "--move-to-tpm"}, tpm->tcti(), out), 1) << out;
    EXPECT_NE(out.find("Quillmeter is running"), std::string::npos) << out;
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
    EXPECT_EQ(command({"key", "--move-to-tpm"}, noTPM(), out), 1) << out;
    EXPECT_NE(out.find("no usable TPM: no TPM ("), std::string::npos) << out;

    ASSERT_EQ(command({"key", "--move-to-tpm"}, tpm->tcti(), out), 0) << out;
    EXPECT_NE(out.find("closed generation 1 (generations/1)"), std::string::npos) << out;
    EXPECT_NE(out.find("Device key: TPM, key id "), std::string::npos) << out;
    EXPECT_NE(out.find("  1: software, key id " + softwareKey + ", 1 ledger line"),
              std::string::npos)
        << out;
    EXPECT_EQ(command({"key", "--move-to-tpm"}, tpm->tcti(), out), 1) << out;
    EXPECT_NE(out.find("in the TPM already"), std::string::npos) << out;

    countOnce(tpm->tcti(), status, verified);
    EXPECT_NE(status.find("device key: TPM, not yet vouched for\n"), std::string::npos) << status;
    const auto closed = verified.find("closed generation 1 (software key)");
    ASSERT_NE(closed, std::string::npos) << verified;
    EXPECT_LT(verified.find("Device key: hardware key (TPM)"), closed) << verified;
    EXPECT_NE(verified.find("Device key: software key: proves possession only", closed),
              std::string::npos)
        << verified;
    EXPECT_NE(verified.find("Result: verified", closed), std::string::npos) << verified;

    ASSERT_EQ(command({"report", "--by", "model", "--format", "csv"}, tpm->tcti(), out), 0) << out;
    EXPECT_NE(out.find("gpt-5,200,14,"), std::string::npos) << out;
}

// A TPM cleared under the device (TPM2_Clear) no longer holds its key: the next start makes
// a new identity, says so, and keeps the earlier key's counts as a closed generation.
TEST_F(DeviceKeyProgramTest, AClearedTPMGivesANewIdentityAndKeepsTheOldCounts) {
    auto* tpm = startTPM();
    if (tpm == nullptr) GTEST_SKIP() << test::SoftwareTPM::missing();
    std::string status, verified, out;
    countOnce(tpm->tcti(), status, verified);
    const std::string firstKey = dir_.read("home/.local/share/Quillmeter/key-id");

    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ESYS_CONTEXT* esys = nullptr;
    ASSERT_EQ(Tss2_TctiLdr_Initialize(tpm->tcti().c_str(), &tcti), TSS2_RC_SUCCESS);
    ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS);
    EXPECT_EQ(Esys_Clear(esys, ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE),
              TSS2_RC_SUCCESS);
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);

    countOnce(tpm->tcti(), status, verified);
    EXPECT_NE(status.find("device key: TPM, not yet vouched for; a new identity: the TPM was "
                          "cleared and no longer "
                          "holds the earlier key, whose counts are kept as closed generation 1 "
                          "(generations/1)"),
              std::string::npos)
        << status;
    EXPECT_NE(dir_.read("home/.local/share/Quillmeter/key-id"), firstKey);
    const auto closed = verified.find("closed generation 1 (TPM key)");
    ASSERT_NE(closed, std::string::npos) << verified;
    EXPECT_NE(verified.find("Result: verified", closed), std::string::npos) << verified;

    ASSERT_EQ(command({"key"}, tpm->tcti(), out), 0) << out;
    EXPECT_NE(out.find("  1: TPM, key id " + firstKey + ", 1 ledger line"), std::string::npos)
        << out;
}

}  // namespace
}  // namespace quillmeter
