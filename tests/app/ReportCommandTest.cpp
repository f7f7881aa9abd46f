#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "DeviceData.h"
#include "app/ReportCommand.h"
#include "ledger/Generations.h"
#include "platform/JSON.h"
#include "support/ParsedJSON.h"

namespace quillmeter {
namespace {

class ReportCommandTest : public ::testing::Test {
  protected:
    test::DeviceData device;
    test::TempDir resources;

    void SetUp() override {
        device.settings.resources = resources.path();
        resources.write("prices.json", R"({"v":1,"prices":[
            {"pattern":"claude-sonnet-4-5","input":3,"output":15,"cache_read":0.3,
             "cache_write":3.75},
            {"pattern":"gpt-5-codex","input":1.25,"output":10,"cache_read":0.125,
             "cache_write":0}]})");
    }

    int report(const std::vector<std::string>& arguments, std::string& out, std::string& err) {
        return ReportCommand::run(arguments, device.dirs, device.settings, std::locale::classic(),
                                  out, err);
    }
};

TEST_F(ReportCommandTest, JSONTotalsEqualTheSignedSummary) {
    device.signStandard();
    std::string out;
    std::string err;
    ASSERT_EQ(report({"--json", "--by", "model"}, out, err), 0) << err;
    auto doc = JSON::parse(out.substr(0, out.size() - 1));
    ASSERT_TRUE(doc) << out;
    auto summary = Summary::decode(
        test::parsedJSON(device.read("summary.json"))["summary"].get<std::string>());
    ASSERT_TRUE(summary);
    Usage expected;
    for (const auto& [day, models] : summary->days) {
        for (const auto& [model, usage] : models) expected.add(usage);
    }
    EXPECT_EQ(*Usage::fromJSON((*doc)["total"]), expected);
    EXPECT_EQ((*doc)["total"]["input_tokens"], 1200 + 800 + 10 + 7);
    EXPECT_EQ((*doc)["rows"].size(), 3u);
    EXPECT_EQ((*doc)["unpriced"], nlohmann::json::array({"mystery-model"}));
    // Sonnet: 1210 in, 360 out, 50300 cache read, 2040 cache write; Codex: 800, 120, 4000.
    double sonnet = (1210 * 3 + 360 * 15 + 50300 * 0.3 + 2040 * 3.75) / 1e6;
    double codex = (800 * 1.25 + 120 * 10 + 4000 * 0.125) / 1e6;
    EXPECT_DOUBLE_EQ((*doc)["cost_usd_estimate"].get<double>(), sonnet + codex);
}

// Model names come from the signed records, which count what a server said: escaped before
// they reach the terminal, in the table and in the list of unpriced models.
TEST_F(ReportCommandTest, ModelNamesCannotDriveTheTerminal) {
    device.sign({test::DeviceData::record("msg_1", "Tue, 15 Dec 2026 09:00:00 GMT",
                                          "evil\x1b]0;owned\x07\nTotal  999", 1, 2)});
    std::string out;
    std::string err;
    ASSERT_EQ(report({}, out, err), 0) << err;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    EXPECT_NE(out.find("evil\\x1B]0;owned\\x07\\nTotal  999"), std::string::npos) << out;
    EXPECT_NE(out.find("No price for evil\\x1B]0;owned\\x07\\nTotal  999:"), std::string::npos)
        << out;
}

// The report relies on the summary's signature alone: the ledger is never opened, so a ledger
// that would hold a reader (a FIFO) changes nothing.
TEST_F(ReportCommandTest, TheLedgerIsNeverRead) {
    device.signStandard();
    std::filesystem::remove(device.data() / "ledger.jsonl");
    ASSERT_EQ(::mkfifo((device.data() / "ledger.jsonl").c_str(), 0600), 0);
    ::alarm(60);
    std::string out;
    std::string err;
    EXPECT_EQ(report({}, out, err), 0) << err;
    ::alarm(0);
    EXPECT_NE(out.find("(summary verified)"), std::string::npos) << out;
}

TEST_F(ReportCommandTest, TableByDayWithRangeAndUserOverride) {
    device.signStandard();
    device.home.write(".config/quillmeter/prices.json",
                      R"({"prices":[{"pattern":"mystery-*","input":1000000,"output":0,)"
                      R"("cache_read":0,"cache_write":0}]})");
    std::string out;
    std::string err;
    ASSERT_EQ(report({"--since", "2026-12-16", "--until", "2026-12-16"}, out, err), 0) << err;
    EXPECT_NE(out.find("Cost (USD, estimate)"), std::string::npos) << out;
    EXPECT_EQ(out.find("2026-12-15"), std::string::npos) << out;
    EXPECT_NE(out.find("mystery-model"), std::string::npos) << out;
    EXPECT_NE(out.find("$7.00"), std::string::npos) << out;  // the user's price
    EXPECT_EQ(out.find("No price for"), std::string::npos) << out;
}

TEST_F(ReportCommandTest, RefusesASummaryThatDoesNotVerifyAndBadArguments) {
    device.signStandard();
    std::string summary = device.read("summary.json");
    auto at = summary.find("\\\"input_tokens\\\":1200");
    ASSERT_NE(at, std::string::npos);
    device.write("summary.json", summary.replace(at, 20, "\\\"input_tokens\\\":9200"));
    std::string out;
    std::string err;
    EXPECT_EQ(report({}, out, err), 1);
    EXPECT_NE(err.find("does not verify"), std::string::npos) << err;
    EXPECT_TRUE(out.empty());

    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--by", "week"},
                                               {"--since", "2026-02-30"},
                                               {"--until"},
                                               {"--what"},
                                               {"a", "b"},
                                               {"--format", "xml"},
                                               {"--format"}}) {
        err.clear();
        EXPECT_EQ(report(bad, out, err), 2) << bad[0];
    }
}

TEST_F(ReportCommandTest, CSVFormatGivesOneLinePerRowOfTheVerifiedSummary) {
    device.signStandard();
    std::string out;
    std::string err;
    ASSERT_EQ(report({"--format", "csv", "--by", "model"}, out, err), 0) << err;
    EXPECT_EQ(out.substr(0, 11), "model,input") << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 3) << out;
    EXPECT_NE(out.find("\r\nmystery-model,7,8,9,10,34,\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("verified"), std::string::npos) << "only the rows, for a spreadsheet";
}

TEST_F(ReportCommandTest, AMalformedUserPriceFileIsNamedAndTheShippedOneUsed) {
    device.signStandard();
    device.home.write(".config/quillmeter/prices.json", "{oops");
    std::string out;
    std::string err;
    ASSERT_EQ(report({"--json"}, out, err), 0);
    EXPECT_NE(err.find("prices.json: not a JSON object; not used"), std::string::npos) << err;
    EXPECT_NE(out.find("\"unpriced\": [\n    \"mystery-model\"\n  ]"), std::string::npos) << out;
}

}  // namespace
}  // namespace quillmeter

namespace quillmeter {
namespace {

// Report's totals are those of every identity the device had: the closed generations' days
// are added to the current key's, the history taken once.
TEST_F(ReportCommandTest, TotalsIncludeClosedGenerations) {
    device.signStandard();
    ASSERT_TRUE(Generations::close(device.data()).ok());
    device.sign(
        {test::DeviceData::record("msg_5", "Wed, 16 Dec 2026 10:00:00 GMT", "gpt-5-codex", 5, 6)});
    std::string out;
    std::string err;
    ASSERT_EQ(report({"--json", "--by", "model"}, out, err), 0) << err;
    auto doc = JSON::parse(out.substr(0, out.size() - 1));
    ASSERT_TRUE(doc) << out;
    EXPECT_EQ((*doc)["total"]["input_tokens"], 1200 + 800 + 10 + 7 + 5);
    EXPECT_EQ((*doc)["total"]["output_tokens"], 340 + 120 + 20 + 8 + 6);

    out.clear();
    ASSERT_EQ(report({}, out, err), 0) << err;
    EXPECT_NE(out.find("and 1 closed generation (summaries verified)"), std::string::npos) << out;

    // A closed generation whose summary does not verify is refused, and named.
    device.write("generations/1/summary.json", "{}");
    out.clear();
    err.clear();
    EXPECT_EQ(report({}, out, err), 1);
    EXPECT_NE(err.find("closed generation 1"), std::string::npos) << err;
}

}  // namespace
}  // namespace quillmeter
