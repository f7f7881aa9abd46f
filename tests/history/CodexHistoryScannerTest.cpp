#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "history/CodexHistoryScanner.h"
#include "support/UsageOf.h"

namespace quillmeter {
namespace {

using test::U;

using std::chrono::system_clock;

std::string turn(const std::string& model) {
    return R"({"timestamp":"2025-09-20T08:00:00.000Z","type":"turn_context","payload":{"cwd":"/x","model":")" +
           model + R"(","effort":"high"}})";
}

// A token count report with the running total; "-" leaves a member out.
std::string report(const std::string& timestamp, const std::string& input,
                   const std::string& cached, const std::string& output,
                   const std::string& cacheWrite = "-") {
    std::string total;
    auto member = [&](const char* key, const std::string& value) {
        if (value == "-") return;
        if (!total.empty()) total += ",";
        total += std::string("\"") + key + "\":" + value;
    };
    member("input_tokens", input);
    member("cached_input_tokens", cached);
    member("cache_write_input_tokens", cacheWrite);
    member("output_tokens", output);
    return R"({"timestamp":")" + timestamp +
           R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{)" +
           total + R"(},"last_token_usage":{"input_tokens":1}},"rate_limits":null}})";
}

std::string at(int minute) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2025-09-20T08:%02d:00.000Z", minute);
    return buf;
}

// 2025-09-20T09:00:00Z
const system_clock::time_point kCutoff = system_clock::from_time_t(1758358800);

struct Case {
    const char* name;
    std::vector<std::vector<std::string>> sessions;
    History::Days expected;
};

TEST(CodexHistoryScannerTest, AddsTheIncreasesOfRunningTotals) {
    const Case cases[] = {
        {"running input 1000, 1500, 1500",
         {{turn("gpt-5-codex"), report(at(1), "1000", "-", "0"), report(at(2), "1500", "-", "0"),
           report(at(3), "1500", "-", "0")}},
         {{"2025-09-20", {{"gpt-5-codex", U(1500, 0, 0, 0)}}}}},
        {"cached input is cache read, not input; cache writes are cache creation",
         {{turn("gpt-5"), report(at(1), "1000", "800", "50", "30")}},
         {{"2025-09-20", {{"gpt-5", U(200, 50, 800, 30)}}}}},
        {"cached above input gives no negative input",
         {{turn("gpt-5"), report(at(1), "100", "800", "0")}},
         {{"2025-09-20", {{"gpt-5", U(0, 0, 800, 0)}}}}},
        {"a report before any turn context is not counted but is the reference",
         {{report(at(1), "1000", "-", "10"), turn("gpt-5"), report(at(2), "1200", "-", "15")}},
         {{"2025-09-20", {{"gpt-5", U(200, 5, 0, 0)}}}}},
        {"an upper-case model is ignored and the previous one stays",
         {{turn("gpt-5"), report(at(1), "10", "-", "0"), turn("GPT-5"),
           report(at(2), "30", "-", "0")}},
         {{"2025-09-20", {{"gpt-5", U(30, 0, 0, 0)}}}}},
        {"models change with each turn context",
         {{turn("gpt-5"), report(at(1), "10", "-", "0"), turn("o3"),
           report(at(2), "30", "-", "0")}},
         {{"2025-09-20", {{"gpt-5", U(10, 0, 0, 0)}, {"o3", U(20, 0, 0, 0)}}}}},
        {"a timestamp without fraction is skipped; its tokens go to the next report",
         {{turn("gpt-5"), report("2025-09-20T08:01:00Z", "100", "-", "0"),
           report(at(2), "300", "-", "0")}},
         {{"2025-09-20", {{"gpt-5", U(300, 0, 0, 0)}}}}},
        {"a report at the cutoff is not counted but is the reference",
         {{turn("gpt-5"), report("2025-09-20T08:59:59.999Z", "100", "-", "0"),
           report("2025-09-20T09:00:00.000Z", "300", "-", "0"),
           report("2025-09-20T09:30:00.000Z", "350", "-", "0")}},
         {{"2025-09-20", {{"gpt-5", U(100, 0, 0, 0)}}}}},
        {"the cutoff compares instants; the day is the timestamp's own text",
         {{turn("gpt-5"), report("2025-09-19T23:30:00.5-02:00", "5", "-", "0"),
           report("2025-09-20T10:59:59.999+02:00", "7", "-", "0"),
           report("2025-09-20T09:00:00.000+00:00", "9", "-", "0")}},
         {{"2025-09-19", {{"gpt-5", U(5, 0, 0, 0)}}}, {"2025-09-20", {{"gpt-5", U(2, 0, 0, 0)}}}}},
        {"a running total without output_tokens is skipped whole",
         {{turn("gpt-5"), report(at(1), "100", "-", "5"), report(at(2), "900", "-", "-"),
           report(at(3), "150", "-", "6")}},
         {{"2025-09-20", {{"gpt-5", U(150, 6, 0, 0)}}}}},
        {"members of the wrong type make a line malformed",
         {{turn("gpt-5"), report(at(1), "100", "-", "5"), report(at(2), "900", "\"1\"", "5"),
           report(at(3), "900", "-", "5.0"),
           R"({"timestamp":1,"payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":900,"output_tokens":9}}}})",
           R"({"type":"turn_context","payload":{"model":"o3","info":[]}})",
           report(at(4), "150", "-", "6")}},
         {{"2025-09-20", {{"gpt-5", U(150, 6, 0, 0)}}}}},
        {"a total that falls is the new reference",
         {{turn("gpt-5"), report(at(1), "5000", "-", "0"), report(at(2), "100", "-", "0"),
           report(at(3), "300", "-", "0")}},
         {{"2025-09-20", {{"gpt-5", U(5200, 0, 0, 0)}}}}},
        {"each kind rises on its own; reports that add nothing leave no entry",
         {{turn("gpt-5"), report(at(1), "0", "-", "0"), report(at(2), "50", "-", "10"),
           report(at(3), "40", "-", "20")}},
         {{"2025-09-20", {{"gpt-5", U(50, 20, 0, 0)}}}}},
        {"two logs of one day and model add up, and each starts afresh",
         {{turn("gpt-5"), report(at(1), "100", "-", "1")},
          {report(at(2), "100", "-", "1"), turn("gpt-5"), report(at(3), "150", "-", "1")}},
         {{"2025-09-20", {{"gpt-5", U(150, 1, 0, 0)}}}}},
        {"escaped words are still recognised; lookalikes are not",
         {{R"({"type":"turn\u005fcontext","payload":{"model":"o3"}})",
           R"({"timestamp":"2025-09-20T08:01:00.000Z","payload":{"type":"\u0074oken_count","info":{"total_token_usage":{"input_tokens":7,"output_tokens":0}}}})",
           R"({"timestamp":"2025-09-20T08:02:00.000Z","payload":{"type":"token_counts","info":{"total_token_usage":{"input_tokens":99,"output_tokens":0}}}})",
           R"({"type":"turn_context_x","payload":{"model":"gpt-5"}})",
           R"({"timestamp":"2025-09-20T08:03:00.000Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":9,"output_tokens":0}}}})"}},
         {{"2025-09-20", {{"o3", U(9, 0, 0, 0)}}}}},
        {"a turn context with a bad model is examined like any line",
         {{turn("gpt-5"),
           R"({"timestamp":"2025-09-20T08:01:00.000Z","type":"turn_context","payload":{"type":"token_count","model":"Bad Model","info":{"total_token_usage":{"input_tokens":4,"output_tokens":0}}}})"}},
         {{"2025-09-20", {{"gpt-5", U(4, 0, 0, 0)}}}}},
        {"garbage, cut-off and empty lines are passed over",
         {{"", "not json", turn("gpt-5"),
           "{\"type\":\"turn_context\",\"payload\":{\"model\":\"o3\"", "[1,2]", "null",
           report(at(1), "3", "-", "0") + "\r"}},
         {{"2025-09-20", {{"gpt-5", U(3, 0, 0, 0)}}}}},
    };
    for (const Case& c : cases) {
        CodexHistoryScanner scanner(kCutoff);
        for (const auto& session : c.sessions) scanner.feed(session);
        EXPECT_EQ(scanner.days(), c.expected) << c.name << "\n"
                                              << History::daysToJSON(scanner.days()).dump();
    }
}

TEST(CodexHistoryScannerTest, LogsInPiecesGiveTheSameAsLines) {
    std::vector<std::string> lines = {
        turn("gpt-5"),
        R"({"type":"response_item","payload":{"type":"message","content":"h\u00e9llo \u2603 caf)"
        "\xC3\xA9"
        R"( token count"}})",
        report(at(1), "100", "20", "5"),
        std::string(5000, ' ') + "{}",
        turn("o3"),
        report(at(2), "250", "30", "9")};
    std::string log;
    for (const auto& l : lines) log += l + "\n";
    log.pop_back();  // the last line has no line feed and still counts

    CodexHistoryScanner whole(kCutoff);
    whole.feed(lines);
    ASSERT_FALSE(whole.days().empty());
    for (std::size_t size : {1u, 2u, 7u, 64u, 4096u, 100000u}) {
        CodexHistoryScanner pieces(kCutoff);
        CodexHistoryScanner::Session session(pieces);
        for (std::size_t i = 0; i < log.size(); i += size)
            session.feed(std::string_view(log).substr(i, size));
        session.finish();
        EXPECT_EQ(pieces.days(), whole.days()) << size;
    }
}

TEST(CodexHistoryScannerTest, ALogThatIsNotUTF8AddsNothing) {
    const std::string good = turn("gpt-5") + "\n" + report(at(1), "100", "-", "5") + "\n";
    const std::string bad[] = {
        good + "{\"type\":\"x\",\"text\":\"\xFF\"}\n",  // a bulky line, never decoded
        "\xC3" + good,                                  // a cut sequence at the start
        good + "\xE2\x82",                              // a cut sequence at the end
        good + "\xED\xA0\x80\n",                        // a surrogate
    };
    for (const std::string& log : bad) {
        CodexHistoryScanner scanner(kCutoff);
        CodexHistoryScanner::Session session(scanner);
        session.feed(log);
        session.finish();
        EXPECT_TRUE(scanner.days().empty()) << testing::PrintToString(log);
    }
    CodexHistoryScanner scanner(kCutoff);
    CodexHistoryScanner::Session session(scanner);
    session.feed(good + "{\"text\":\"\xE2\x82\xAC \xF0\x9F\x98\x80\"}\n");
    session.finish();
    EXPECT_EQ(scanner.days().size(), 1u);
}

TEST(CodexHistoryScannerTest, Timestamps) {
    struct Case {
        const char* text;
        std::optional<CodexHistoryScanner::Instant> instant;
    };
    const Case cases[] = {
        {"2025-09-20T08:15:30.123Z", CodexHistoryScanner::Instant{1758356130, 123000000}},
        {"2025-09-20T10:15:30.123+02:00", CodexHistoryScanner::Instant{1758356130, 123000000}},
        {"2025-09-20T06:15:30.1-02:00", CodexHistoryScanner::Instant{1758356130, 100000000}},
        {"2024-02-29T00:00:00.123456789123Z", CodexHistoryScanner::Instant{1709164800, 123456789}},
        {"1970-01-01T00:00:00.0Z", CodexHistoryScanner::Instant{0, 0}},
        {"2025-09-20T08:15:30Z", std::nullopt},
        {"2025-09-20T08:15:30.Z", std::nullopt},
        {"2025-09-20T08:15:30.123", std::nullopt},
        {"2025-09-20 08:15:30.123Z", std::nullopt},
        {"2025-09-20T08:15:30.123z", std::nullopt},
        {"2025-09-20T08:15:30.123+0200", std::nullopt},
        {"2025-09-20T08:15:30.123Z ", std::nullopt},
        {"2025-02-29T08:15:30.123Z", std::nullopt},
        {"2025-13-01T08:15:30.123Z", std::nullopt},
        {"2025-09-20T24:00:00.000Z", std::nullopt},
        {"2025-09-20T08:60:00.000Z", std::nullopt},
        {"2025-9-20T08:15:30.123Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CodexHistoryScanner::parseTimestamp(c.text), c.instant) << c.text;
}

}  // namespace
}  // namespace quillmeter
