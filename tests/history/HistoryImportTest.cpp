#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "history/HistoryImport.h"
#include "platform/JSON.h"
#include "support/ParsedJSON.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

const char* kStats = R"({
  "dailyModelTokens": [
    {"date": "2000-01-01", "tokensByModel": {"claude-a-20250101": 10}},
    {"date": "2999-01-01", "tokensByModel": {"claude-a": 20}}
  ],
  "modelUsage": {"claude-a-20250101": {"inputTokens": 100, "outputTokens": 0,
                                       "cacheReadInputTokens": 0, "cacheCreationInputTokens": 0}}
})";

std::string codexLog(const std::string& model, std::int64_t input) {
    return R"({"timestamp":"2025-01-02T03:04:05.678Z","type":"turn_context","payload":{"model":")" +
           model + "\"}}\n" +
           R"({"timestamp":"2025-01-02T03:04:06.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"output_tokens":1}}}})" + "\n";
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct HistoryImportTest : testing::Test {
    test::TempDir home;
    test::TempDir data;
};

TEST_F(HistoryImportTest, ImportsClaudeStatisticsOnce) {
    home.write(".claude/stats-cache.json", kStats);
    HistoryImport::importHistoryOnce(data.path(), home.path());
    // Installed today (no key-id yet): 2000-01-01 is dated, 2999-01-01 is not but still
    // reduces the undated rest.
    EXPECT_EQ(data.read("history.json"),
              R"({"days":{"2000-01-01":{"claude-a":{"cache_creation_input_tokens":0,)"
              R"("cache_read_input_tokens":0,"input_tokens":10,"output_tokens":0}}},)"
              R"("undated":{"claude-a":{"cache_creation_input_tokens":0,)"
              R"("cache_read_input_tokens":0,"input_tokens":70,"output_tokens":0}}})");

    // The existing file is the record that the import happened.
    home.write(".claude/stats-cache.json", R"({"modelUsage":{}})");
    HistoryImport::importHistoryOnce(data.path(), home.path());
    EXPECT_NE(data.read("history.json"), R"({"days":{},"undated":{}})");
    EXPECT_EQ(entries(data.path()), std::vector<std::string>{"history.json"});
}

TEST_F(HistoryImportTest, UnusableStatisticsWriteNothingAndAreRetried) {
    HistoryImport::importHistoryOnce(data.path(), home.path());  // no file
    home.write(".claude/stats-cache.json", R"({"dailyModelTokens":[]})");
    HistoryImport::importHistoryOnce(data.path(), home.path());  // no "modelUsage"
    home.write(".claude/stats-cache.json", std::string(kStats).substr(0, 100));
    HistoryImport::importHistoryOnce(data.path(), home.path());  // cut off
    EXPECT_TRUE(entries(data.path()).empty());

    home.write(".claude/stats-cache.json", kStats);
    HistoryImport::importHistoryOnce(data.path(), home.path());
    EXPECT_EQ(entries(data.path()), std::vector<std::string>{"history.json"});
}

TEST_F(HistoryImportTest, InstallationDayIsTheCreationDayOfTheKeyFile) {
    auto now = system_clock::from_time_t(946771200);  // 2000-01-02T00:00:00Z
    EXPECT_EQ(HistoryImport::creationDay(data / "key-id", now), "2000-01-02");
    data.write("key-id", "id");
    EXPECT_EQ(HistoryImport::creationDay(data / "key-id", now),
              HistoryImport::creationDay(data / "missing", system_clock::now()));
}

TEST_F(HistoryImportTest, FrozenHistoryCombinesBothFiles) {
    EXPECT_FALSE(HistoryImport::frozenHistory(data.path()));
    data.write("history-codex.json", "{}");
    EXPECT_FALSE(HistoryImport::frozenHistory(data.path()));

    data.write("history-codex.json",
               R"({"2025-01-01":{"claude-a":{"input_tokens":99},"gpt-5":{"output_tokens":2}}})");
    auto codexOnly = HistoryImport::frozenHistory(data.path());
    ASSERT_TRUE(codexOnly);
    EXPECT_TRUE(codexOnly->undated.empty());
    EXPECT_EQ(codexOnly->days.at("2025-01-01").size(), 2u);

    data.write(
        "history.json",
        R"({"days":{"2025-01-01":{"claude-a":{"input_tokens":1}}},"undated":{"claude-a":{"input_tokens":5}}})");
    auto both = HistoryImport::frozenHistory(data.path());
    ASSERT_TRUE(both);
    EXPECT_EQ(both->days.at("2025-01-01").at("claude-a"), (Usage{1, 0, 0, 0}));  // Claude's stands
    EXPECT_EQ(both->days.at("2025-01-01").at("gpt-5"), (Usage{0, 2, 0, 0}));
    EXPECT_EQ(both->undated.at("claude-a"), (Usage{5, 0, 0, 0}));

    // Malformed files count as missing.
    data.write("history-codex.json", R"({"2025-01-01":[]})");
    auto claudeOnly = HistoryImport::frozenHistory(data.path());
    ASSERT_TRUE(claudeOnly);
    EXPECT_EQ(claudeOnly->days.at("2025-01-01").size(), 1u);
    data.write("history.json", R"({"days":{}})");
    EXPECT_FALSE(HistoryImport::frozenHistory(data.path()));
}

TEST_F(HistoryImportTest, ScansCodexLogsOnceAtAnyDepth) {
    home.write(".codex/sessions/2025/01/02/rollout-a.jsonl", codexLog("gpt-5", 100));
    home.write(".codex/sessions/.hidden/b.jsonl", codexLog("gpt-5", 20));
    home.write(".codex/archived_sessions/c.jsonl", codexLog("o3", 3));
    home.write(".codex/sessions/d.json", codexLog("gpt-5", 1000));            // not "jsonl"
    home.write(".codex/sessions/e.jsonl.bak", codexLog("gpt-5", 1000));       // not "jsonl"
    home.write(".codex/sessions/f.JSONL", codexLog("gpt-5", 1000));           // not exactly "jsonl"
    home.write(".codex/sessions/g.jsonl", codexLog("gpt-5", 1000) + "\xFF");  // not UTF-8
    fs::create_directories(home / ".codex/sessions/dir.jsonl");
    ASSERT_EQ(::mkfifo((home / ".codex/sessions/pipe.jsonl").c_str(), 0600), 0);
    fs::create_directories(home / "elsewhere");
    home.write("elsewhere/x.jsonl", codexLog("gpt-5", 5000));
    fs::create_directory_symlink(home / "elsewhere", home / ".codex/sessions/link");

    HistoryImport::importCodexHistoryOnce(data.path(), home.path());
    auto doc = JSON::parse(data.read("history-codex.json"));
    ASSERT_TRUE(doc);
    auto days = History::daysFromJSON(*doc);
    ASSERT_TRUE(days);
    EXPECT_EQ(*days,
              (History::Days{
                  {"2025-01-02", {{"gpt-5", Usage{120, 2, 0, 0}}, {"o3", Usage{3, 1, 0, 0}}}}}));

    home.write(".codex/archived_sessions/later.jsonl", codexLog("o3", 7));
    HistoryImport::importCodexHistoryOnce(data.path(), home.path());
    EXPECT_EQ(History::daysFromJSON(test::parsedJSON(data.read("history-codex.json"))), days);
    EXPECT_EQ(entries(data.path()), std::vector<std::string>{"history-codex.json"});
}

TEST_F(HistoryImportTest, CodexScanWritesAnEmptyObjectAndHonoursTheCutoff) {
    HistoryImport::importCodexHistoryOnce(data.path(), home.path());
    EXPECT_EQ(data.read("history-codex.json"), "{}");

    test::TempDir other;
    home.write(".codex/sessions/a.jsonl", codexLog("gpt-5", 100));
    // 2025-01-02T03:04:06Z: the report at that very instant is not counted.
    HistoryImport::importCodexHistoryOnce(other.path(), home.path(),
                                          system_clock::from_time_t(1735787046));
    EXPECT_EQ(other.read("history-codex.json"), "{}");
}

TEST_F(HistoryImportTest, AFailedWriteLeavesNoFile) {
    home.write(".claude/stats-cache.json", kStats);
    fs::path missing = data / "no-such-dir";
    HistoryImport::importHistoryOnce(missing, home.path());
    HistoryImport::importCodexHistoryOnce(missing, home.path());
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(entries(data.path()).empty());
}

}  // namespace
}  // namespace quillmeter
