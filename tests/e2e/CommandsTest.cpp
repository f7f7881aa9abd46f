// `quillmeter verify` and `quillmeter report` as a user runs them: the real program, its own
// bundle (with the shipped price table), HOME pointing at a data directory made by the real
// signer.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/DeviceData.h"
#include "platform/JSON.h"
#include "support/Program.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

class CommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device.signStandard();
        std::filesystem::copy_file(
            std::filesystem::path(QUILLMETER_TEST_BUNDLE) / "share/quillmeter/prices.json",
            program.resources() / "prices.json");
    }

    // Runs the program to its end; its exit status, and its output in `output`.
    int run(const std::vector<std::string>& arguments, std::string& output) {
        EXPECT_TRUE(program.start(arguments, {{"HOME", device.home.path().string()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"LANG", "C.UTF-8"}}));
        auto status = program.wait();
        output = program.output();
        return status.value_or(-1);
    }

    test::DeviceData device;
    test::TempDir dir;
    test::Program program{dir / "bundle"};
};

TEST_F(CommandsTest, VerifyAndReportOnTheUsersDataDirectory) {
    std::string out;
    EXPECT_EQ(run({"verify"}, out), 0) << out;
    EXPECT_NE(out.find("Result: verified"), std::string::npos) << out;

    EXPECT_EQ(run({"report", "--by", "model"}, out), 0) << out;
    EXPECT_NE(out.find("Cost (USD, estimate)"), std::string::npos) << out;
    EXPECT_NE(out.find("No price for mystery-model"), std::string::npos) << out;
    EXPECT_EQ(out.find("No price for claude-sonnet"), std::string::npos) << out;

    EXPECT_EQ(run({"report", "--json"}, out), 0) << out;
    auto doc = JSON::parse(out.substr(0, out.find_last_of('}') + 1));
    ASSERT_TRUE(doc) << out;
    EXPECT_EQ((*doc)["total"]["output_tokens"], 340 + 120 + 20 + 8);

    // One byte of one record changed: verify names the line and fails.
    std::string ledger = device.read("ledger.jsonl");
    ledger[ledger.find("msg_3") + 4] = '9';
    device.write("ledger.jsonl", ledger);
    EXPECT_EQ(run({"verify"}, out), 1) << out;
    EXPECT_NE(out.find("ledger.jsonl:3: the signature does not verify"), std::string::npos) << out;
}

}  // namespace
}  // namespace quillmeter
