#include <gtest/gtest.h>

#include <algorithm>

#include "history/SessionLineDecoder.h"
#include "history/SessionLineScan.h"

namespace quillmeter {
namespace {

using Line = CodexHistoryScanner::Line;
using Total = CodexHistoryScanner::Total;

TEST(SessionLineDecoderTest, ReadsOnlyItsMembersWithDocumentSemantics) {
    struct Case {
        std::string text;
        std::optional<Line> line;
    };
    const Case cases[] = {
        {R"({"timestamp":"t","type":"turn_context","payload":{"model":"o3","x":[1,{"y":null}]}})",
         Line{"t", "turn_context", std::nullopt, "o3", std::nullopt}},
        {R"({"payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":5,"output_tokens":-0,"cached_input_tokens":2}}}})",
         Line{std::nullopt, std::nullopt, "token_count", std::nullopt,
              Total{5, 2, std::nullopt, 0}}},
        // The last duplicate wins, with everything it holds; null is absent.
        {R"({"type":"a","type":"b","payload":{"model":"x"},"payload":{"type":"c"}})",
         Line{std::nullopt, "b", "c", std::nullopt, std::nullopt}},
        {R"({"type":"a","type":null,"payload":{"type":5},"payload":null})", Line{}},
        {R"({"payload":{"info":{"total_token_usage":{"input_tokens":1,"output_tokens":1}},"info":{}}})",
         Line{}},
        // Escapes in names and values, surrogate pairs, a byte order mark, white space.
        {"\xEF\xBB\xBF {\"\\u0074ype\" : \"turn\\u005fcontext\", "
         "\"timestamp\":\"\\ud83d\\ude00\\n\"}\r\n",
         Line{"\xF0\x9F\x98\x80\n", "turn_context", std::nullopt, std::nullopt, std::nullopt}},
        {R"({"payload":{"info":{"total_token_usage":{"input_tokens":-9223372036854775808,"output_tokens":9223372036854775807}}}})",
         Line{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
              Total{INT64_MIN, std::nullopt, std::nullopt, INT64_MAX}}},
        {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},  // deep, not an object
        {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", Line{}},
        // Numbers within the range of a double, tiny ones rounding to zero included.
        {"{\"a\":[1e-400,-1.7976931348623157e308,0.5E+2," + std::string(308, '9') + ".9]}", Line{}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SessionLineDecoder::decode(c.text), c.line) << c.text.substr(0, 200);
    }

    const std::string refused[] = {
        "",
        "[]",
        "\"x\"",
        "{",
        "{}x",
        "{} {}",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{'a':1}",
        "{\"a\":01}",
        "{\"a\":1.}",
        "{\"a\":-}",
        "{\"a\":.5}",
        "{\"a\":1e}",
        "{\"a\":tru}",
        "{\"a\":nulll}",
        "{\"a\":\"\\x\"}",
        "{\"a\":\"\\u12\"}",
        "{\"a\":\"\\ud83d\"}",
        "{\"a\":\"\\ude00\"}",
        "{\"a\":\"\t\"}",
        "{\"a\":\"\xC3\"}",
        "{\"a\":\"\xED\xA0\x80\"}",
        "{\"a\":[1 2]}",
        "{\"a\":[1,]}",
        // Numbers beyond the range of a double, anywhere in the line.
        "{\"a\":1e400}",
        "{\"a\":-92e23372018427387903}",
        "{\"a\":[" + std::string(309, '9') + "]}",
        "\xEF\xBB{}",
        // Listed members of the wrong type.
        R"({"type":1})",
        R"({"timestamp":true})",
        R"({"payload":[]})",
        R"({"payload":{"model":{}}})",
        R"({"payload":{"info":"x"}})",
        R"({"payload":{"info":{"total_token_usage":[]}}})",
        R"({"payload":{"info":{"total_token_usage":{"input_tokens":1}}}})",
        R"({"payload":{"info":{"total_token_usage":{"input_tokens":1,"output_tokens":1.0}}}})",
        R"({"payload":{"info":{"total_token_usage":{"input_tokens":1,"output_tokens":1e2}}}})",
        R"({"payload":{"info":{"total_token_usage":{"input_tokens":9223372036854775808,"output_tokens":1}}}})",
        R"({"payload":{"info":{"total_token_usage":{"input_tokens":-9223372036854775809,"output_tokens":1}}}})",
        R"({"payload":{"info":{"total_token_usage":{"input_tokens":1,"output_tokens":1,"cached_input_tokens":"2"}}}})",
    };
    for (const std::string& text : refused) EXPECT_FALSE(SessionLineDecoder::decode(text)) << text;
}

TEST(SessionLineDecoderTest, ScanFindsEveryLineThatCanMatterAndChecksUTF8) {
    const std::string filler(70, 'x');
    struct Case {
        std::string line;
        bool valid, mayMatter;
    };
    const Case cases[] = {
        {filler + "\"token_count\"" + filler, true, true},
        {filler + "turn_context" + filler, true, true},
        {"token_count", true, true},
        {filler + "\\u0074oken" + filler, true, true},
        {filler + "\\u005F" + filler, true, true},
        {filler + "\\u001b[0m token-count turn context n_c" + filler, true, false},
        {filler + "\\\\u0041" + filler, true, false},
        // Multi-byte sequences across the edges of 16- and 32-byte blocks.
        {std::string(31, 'a') + "\xE2\x82\xAC" + std::string(29, 'b') + "\xF0\x9F\x98\x80" + filler,
         true, false},
        {std::string(31, 'a') + "\xE2\x82" + std::string(40, 'b'), false, false},
        {filler + "\xC0\xAF" + filler, false, false},
        {filler + "\xED\xA0\x80" + filler, false, false},
        {filler + "\xF4\x90\x80\x80" + filler, false, false},
        {filler + "token_count" + filler + "\xFF" + filler, false, true},
        {filler + "\xE2\x82", false, false},
        // Line feeds are ordinary bytes to scan(); firstLine() ends the line at the first.
        {filler + "turn\n_context" + filler, true, false},
        {filler + "\\\nu0074" + filler, true, false},
        {"\n", true, false},
    };
    // Whatever follows a line feed must not change the verdict on the line before it.
    const std::string next[] = {"", "c" + filler, "u0074" + filler, "\x80" + filler, "\n\n"};
    for (const Case& c : cases) {
        SessionLineScan::Verdict v = SessionLineScan::scan(c.line);
        EXPECT_EQ(v.valid, c.valid) << testing::PrintToString(c.line);
        if (c.valid) {
            EXPECT_EQ(v.mayMatter, c.mayMatter) << c.line;
        }
        const std::size_t lineEnd = c.line.find('\n');
        for (std::size_t cut = 0; cut <= std::min(c.line.size(), lineEnd); ++cut) {
            for (const std::string& rest : next) {
                std::string block = c.line.substr(0, cut) + "\n" + rest;
                SessionLineScan::Line first = SessionLineScan::firstLine(block);
                SessionLineScan::Verdict expected = SessionLineScan::scan(c.line.substr(0, cut));
                EXPECT_EQ(first.end, cut) << testing::PrintToString(block);
                EXPECT_EQ(first.verdict.valid, expected.valid) << testing::PrintToString(block);
                if (expected.valid) {
                    EXPECT_EQ(first.verdict.mayMatter, expected.mayMatter)
                        << testing::PrintToString(block);
                }
            }
        }
        EXPECT_EQ(SessionLineScan::firstLine(c.line).end, lineEnd);
    }
}

}  // namespace
}  // namespace quillmeter
