#include <gtest/gtest.h>

#include "usage/SSEUsageParser.h"

namespace quillmeter {
namespace {

const std::string kStart =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_1","model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":1}}})"
    "\n\n";
const std::string kDelta =
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi \"there\"\n"}})"
    "\n\n";
const std::string kUsageDelta =
    "event: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":250}})"
    "\n\n";
const std::string kStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

std::string completed(const std::string& usage) {
    return "event: response.completed\n"
           R"(data: {"type":"response.completed","response":{"id":"resp_1","object":"response","model":"gpt-5","usage":)" +
           usage + "}}\n\n";
}

std::optional<MessageUsage> parseWhole(const std::string& stream) {
    SSEUsageParser p;
    p.feed(stream);
    return p.result();
}

struct Case {
    const char* name;
    std::string stream;
    std::optional<MessageUsage> expected;
};

std::vector<Case> cases() {
    const MessageUsage claude{"msg_1", "claude-x", Usage{10, 250, 5, 0}};
    return {
        {"messages sequence", kStart + kDelta + kUsageDelta + kStop, claude},
        {"no message_stop", kStart + kDelta + kUsageDelta, std::nullopt},
        {"stop without start", kDelta + kUsageDelta + kStop, std::nullopt},
        {"delta before start changes nothing", kUsageDelta + kStart + kStop,
         MessageUsage{"msg_1", "claude-x", Usage{10, 1, 5, 0}}},
        {"crlf line ends",
         [] {
             std::string s = kStart + kDelta + kUsageDelta + kStop, out;
             for (char c : s) {
                 if (c == '\n') out += '\r';
                 out += c;
             }
             return out;
         }(),
         claude},
        {"no space after data colon",
         R"(data:{"type":"message_start","message":{"id":"a","model":"b","usage":{}}})"
         "\ndata:{\"type\":\"message_stop\"}\n",
         MessageUsage{"a", "b", Usage{}}},
        {"second start resets current but keeps stopped",
         kStart + kStop +
             R"(data: {"type":"message_start","message":{"id":"msg_2","model":"m2","usage":{"input_tokens":7}}})"
             "\n",
         MessageUsage{"msg_2", "m2", Usage{7, 0, 0, 0}}},
        {"delta replaces each carried count, last wins",
         kStart +
             R"(data: {"type":"message_delta","usage":{"input_tokens":11,"output_tokens":3}})"
             "\n"
             R"(data: {"type":"message_delta","usage":{"output_tokens":4,"cache_creation_input_tokens":null}})"
             "\n" +
             kStop,
         MessageUsage{"msg_1", "claude-x", Usage{11, 4, 5, 0}}},
        {"malformed delta usage ignores the whole line",
         kStart +
             R"(data: {"type":"message_delta","usage":{"output_tokens":"9"}})"
             "\n" +
             kStop,
         MessageUsage{"msg_1", "claude-x", Usage{10, 1, 5, 0}}},
        {"start without message clears current",
         kStart + "data: {\"type\":\"message_start\"}\n" + kStop, std::nullopt},
        {"start whose message lacks a model is ignored",
         kStart +
             R"(data: {"type":"message_start","message":{"id":"x","usage":{}}})"
             "\n" +
             kStop,
         MessageUsage{"msg_1", "claude-x", Usage{10, 1, 5, 0}}},
        {"type is case-sensitive", kStart + "data: {\"type\":\"Message_Stop\"}\n", std::nullopt},
        {"escaped type text still counts",
         R"(data: {"type":"message\u005fstart","message":{"id":"e","model":"m","usage":{"output_tokens":2}}})"
         "\n"
         R"(data: {"type":"\u006dessage_stop"})"
         "\n",
         MessageUsage{"e", "m", Usage{0, 2, 0, 0}}},
        {"escapes of the other characters the words hold count, in either case",
         R"(data: {"type":"message\u005Fstart","message":{"id":"e","model":"m","usage":{}}})"
         "\n"
         R"(data: {"type":"m\u0065\u0073sage\u005fstop"})"
         "\n",
         MessageUsage{"e", "m", Usage{}}},
        {"escaped dot of the responses event counts",
         R"(data: {"type":"response\u002ecompleted","response":{"id":"r","object":"response","model":"g","usage":{"input_tokens":3,"output_tokens":1}}})"
         "\n",
         MessageUsage{"r", "g", Usage{3, 1, 0, 0}}},
        {"an escape of another character beside a stop still counts",
         kStart + R"(data: {"x":"\u00e9\u4e2d","type":"message_stop"})"
                  "\n",
         MessageUsage{"msg_1", "claude-x", Usage{10, 1, 5, 0}}},
        {"escape after an escaped backslash still counts",
         R"(data: {"type":"message_start","message":{"id":"e","model":"m","usage":{}}})"
         "\n"
         R"(data: {"a":"\\\\","type":"message\u005fstop"})"
         "\n",
         MessageUsage{"e", "m", Usage{}}},
        {"non-data lines, comments and garbage are ignored",
         ": comment\nid: 4\nretry: 10\ndata: [DONE]\ndata: {\ndata\n" + kStart +
             "data: {\"type\":\"message_stop\"} trailing\n",
         std::nullopt},
        {"responses completed with cache",
         completed(
             R"({"input_tokens":1000,"output_tokens":50,"input_tokens_details":{"cached_tokens":800}})"),
         MessageUsage{"resp_1", "gpt-5", Usage{200, 50, 800, 0}}},
        {"responses cached beyond input clamps at zero",
         completed(
             R"({"input_tokens":1000,"output_tokens":50,"input_tokens_details":{"cached_tokens":1200}})"),
         MessageUsage{"resp_1", "gpt-5", Usage{0, 50, 1200, 0}}},
        {"responses without details", completed(R"({"input_tokens":1000,"output_tokens":50})"),
         MessageUsage{"resp_1", "gpt-5", Usage{1000, 50, 0, 0}}},
        // The subtraction would clamp this input to 0; it is refused before that.
        {"responses negative input is refused",
         completed(
             R"({"input_tokens":-9223372036854775808,"output_tokens":1,"input_tokens_details":{"cached_tokens":9223372036854775807}})"),
         std::nullopt},
        {"responses negative cached tokens are refused",
         completed(
             R"({"input_tokens":10,"output_tokens":1,"input_tokens_details":{"cached_tokens":-5}})"),
         std::nullopt},
        {"negative count at the start gives no usage",
         R"(data: {"type":"message_start","message":{"id":"m","model":"c","usage":{"cache_read_input_tokens":-9223372036854761479}}})"
         "\n" +
             kUsageDelta + kStop,
         std::nullopt},
        // A later delta would replace the count, but the stream is not trusted after it.
        {"negative delta spoils the stream",
         kStart +
             R"(data: {"type":"message_delta","usage":{"output_tokens":-1}})"
             "\n" +
             kUsageDelta + kStop,
         std::nullopt},
        {"completed without response clears and does not stop",
         completed(R"({"input_tokens":1,"output_tokens":2})") +
             "data: {\"type\":\"response.completed\"}\n",
         std::nullopt},
        {"completed whose usage lacks output_tokens is ignored", completed(R"({"input_tokens":1})"),
         std::nullopt},
        {"line without final line feed is held back", kStart + "data: {\"type\":\"message_stop\"}",
         std::nullopt},
    };
}

TEST(SSEUsageParserTest, Cases) {
    for (const Case& c : cases()) EXPECT_EQ(parseWhole(c.stream), c.expected) << c.name;
}

// The result never depends on where the body was cut into pieces.
TEST(SSEUsageParserTest, SameResultForEverySplit) {
    for (const Case& c : cases()) {
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SSEUsageParser p;
            p.feed(std::string_view(c.stream).substr(0, cut));
            p.feed(std::string_view(c.stream).substr(cut));
            ASSERT_EQ(p.result(), c.expected) << c.name << " cut at " << cut;
        }
        SSEUsageParser bytewise;
        for (char ch : c.stream) bytewise.feed(std::string_view(&ch, 1));
        EXPECT_EQ(bytewise.result(), c.expected) << c.name << " byte by byte";
    }
}

TEST(SSEUsageParserTest, ResultAppearsAsSoonAsStopped) {
    SSEUsageParser p;
    p.feed(kStart + kUsageDelta);
    EXPECT_FALSE(p.result());
    p.feed("data: {\"type\":\"message_st");
    EXPECT_FALSE(p.result());
    p.feed("op\"}\n");
    EXPECT_TRUE(p.result());
}

TEST(MessageUsageTest, FromJSON) {
    struct JSONCase {
        const char* body;
        std::optional<MessageUsage> expected;
    } cases[] = {
        {R"({"id":"resp_1","object":"response","model":"gpt-5","usage":{"input_tokens":100,"output_tokens":7,"input_tokens_details":{"cached_tokens":40}}})",
         MessageUsage{"resp_1", "gpt-5", Usage{60, 7, 40, 0}}},
        // Not a "response" object: read as a message, counts taken as they stand.
        {R"({"id":"r","object":"other","model":"g","usage":{"input_tokens":100,"output_tokens":7,"input_tokens_details":{"cached_tokens":40}}})",
         MessageUsage{"r", "g", Usage{100, 7, 0, 0}}},
        {R"({"id":"msg_1","type":"message","model":"claude","usage":{"input_tokens":3,"output_tokens":4}})",
         MessageUsage{"msg_1", "claude", Usage{3, 4, 0, 0}}},
        {R"({"id":"msg_1","model":"claude","usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":5,"cache_creation_input_tokens":6}})",
         MessageUsage{"msg_1", "claude", Usage{3, 4, 5, 6}}},
        {R"({"id":"msg_1","model":"claude"})", std::nullopt},
        {R"({"id":"msg_1","model":"claude","usage":{"input_tokens":3,"cache_read_input_tokens":-1}})",
         std::nullopt},
        // A response refused for its negative cached count is not read again as a message.
        {R"({"id":"r","object":"response","model":"g","usage":{"input_tokens":100,"output_tokens":7,"input_tokens_details":{"cached_tokens":-40}}})",
         std::nullopt},
        {R"({"id":"r","object":"response","model":"g","usage":{"input_tokens":-5,"output_tokens":7}})",
         std::nullopt},
        {R"({"id":1,"model":"claude","usage":{}})", std::nullopt},
        {R"({"error":{"type":"overloaded_error"}})", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageUsage::fromJSON(c.body), c.expected) << c.body;
}

}  // namespace
}  // namespace quillmeter
