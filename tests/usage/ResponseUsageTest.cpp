#include <gtest/gtest.h>

#include "platform/Log.h"
#include "usage/ResponseUsage.h"

namespace quillmeter {
namespace {

const std::string kStream =
    R"(data: {"type":"message_start","message":{"id":"msg_1","model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":1}}})"
    "\n\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":250}})"
    "\n\n"
    "data: {\"type\":\"message_stop\"}\n\n";
const std::string kCompleted =
    R"(data: {"type":"response.completed","response":{"id":"resp_1","object":"response","model":"gpt-5","usage":{"input_tokens":30,"output_tokens":4,"input_tokens_details":{"cached_tokens":10}}}})"
    "\n\n";
const std::string kMessage =
    R"({"id":"msg_2","type":"message","model":"claude-y","content":[{"type":"text","text":"é"}],)"
    R"("usage":{"input_tokens":7,"output_tokens":3,"cache_creation_input_tokens":2}})";
const std::string kResponse =
    R"({"id":"resp_2","object":"response","model":"gpt-5","usage":{"input_tokens":30,"output_tokens":4,"input_tokens_details":{"cached_tokens":10}}})";

const MessageUsage kStreamUsage{"msg_1", "claude-x", Usage{10, 250, 5, 0}};

std::optional<MessageUsage> read(bool eventStream, const std::vector<std::string_view>& pieces,
                                 bool* ended = nullptr) {
    ResponseUsage usage(eventStream);
    for (std::string_view piece : pieces) usage.feed(piece);
    if (ended != nullptr) *ended = usage.streamEnded();
    return usage.result();
}

TEST(ResponseUsage, ReadsEitherBodyInAnyPieces) {
    struct Case {
        const char* name;
        bool eventStream;
        std::string body;
        std::optional<MessageUsage> expected;
        bool streamEnded;
    };
    const Case cases[] = {
        {"Messages event stream", true, kStream, kStreamUsage, true},
        {"Responses event stream", true, kCompleted,
         MessageUsage{"resp_1", "gpt-5", {20, 4, 10, 0}}, true},
        {"stream without its end", true, kStream.substr(0, kStream.rfind("data:")), std::nullopt,
         false},
        {"stream read as JSON", false, kStream, std::nullopt, false},
        {"Messages JSON", false, kMessage, MessageUsage{"msg_2", "claude-y", {7, 3, 0, 2}}, false},
        {"Responses JSON", false, kResponse, MessageUsage{"resp_2", "gpt-5", {20, 4, 10, 0}},
         false},
        {"JSON read as a stream", true, kMessage, std::nullopt, false},
        {"JSON without usage", false, R"({"type":"error","error":{"type":"overloaded_error"}})",
         std::nullopt, false},
        {"truncated JSON", false, kMessage.substr(0, kMessage.size() - 1), std::nullopt, false},
        {"empty JSON body", false, "", std::nullopt, false},
        {"empty stream", true, "", std::nullopt, false},
        // The JSON body has no size bound: 3 MiB of text before the usage is still read.
        {"large JSON", false,
         R"({"id":"msg_3","model":"m","content":")" + std::string(3 << 20, 'x') +
             R"(","usage":{"input_tokens":1,"output_tokens":2}})",
         MessageUsage{"msg_3", "m", {1, 2, 0, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ended = false;
        EXPECT_EQ(read(c.eventStream, {c.body}, &ended), c.expected);
        EXPECT_EQ(ended, c.streamEnded);

        // Byte by byte (the large body in 64 KiB pieces), then in two pieces cut anywhere.
        const std::string_view body = c.body;
        const bool large = body.size() > 1000;
        std::vector<std::string_view> pieces;
        for (std::size_t at = 0; at < body.size(); at += large ? 65536 : 1) {
            pieces.push_back(body.substr(at, large ? 65536 : 1));
        }
        EXPECT_EQ(read(c.eventStream, pieces), c.expected) << "in pieces";
        if (large) continue;
        for (std::size_t at = 0; at <= body.size(); ++at) {
            EXPECT_EQ(read(c.eventStream, {body.substr(0, at), body.substr(at)}), c.expected)
                << "split at " << at;
        }
    }
}

TEST(ResponseUsage, EventStreamContentTypes) {
    const std::pair<std::string_view, bool> cases[] = {
        {"text/event-stream", true},   {"text/event-stream; charset=utf-8", true},
        {"text/event-streams", true},   // a prefix match
        {"Text/Event-Stream", false},   // exact case
        {" text/event-stream", false},  // values come trimmed
        {"application/json", false},   {"", false},
    };
    for (const auto& [type, stream] : cases) {
        EXPECT_EQ(ResponseUsage::isEventStream(type), stream) << type;
    }
}

TEST(ResponseUsage, RecordCarriesTheHeaderValuesAsText) {
    ResponseUsage usage(true);
    usage.feed(kStream);
    EXPECT_EQ(usage.record("req_1", "Wed, 16 Dec 2026 09:00:00 GMT"),
              Record(kStreamUsage, "req_1", "Wed, 16 Dec 2026 09:00:00 GMT"));
    EXPECT_EQ(usage.record(std::nullopt, std::nullopt),
              Record(kStreamUsage, std::nullopt, std::nullopt));
    // Bytes that are not UTF-8 are replaced by U+FFFD, so the record can be encoded.
    const auto repaired = usage.record("a\xFF\xC3", "d\xC3\xA9");
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->requestId, "a\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(repaired->date, "d\xC3\xA9");
    EXPECT_TRUE(repaired->encoded());

    EXPECT_EQ(ResponseUsage(false).record("req_1", std::nullopt), std::nullopt);
}

// A negative count makes no record, and is the one reason for none that is logged.
TEST(ResponseUsage, NegativeCountMakesNoRecordAndIsLogged) {
    const std::string negativeStream =
        R"(data: {"type":"message_start","message":{"id":"m","model":"c","usage":{"input_tokens":-1}}})"
        "\n"
        "data: {\"type\":\"message_stop\"}\n";
    const std::string negativeJSON =
        R"({"id":"r","object":"response","model":"g","usage":{"input_tokens":1,"output_tokens":-7}})";
    struct Case {
        const char* name;
        bool eventStream;
        std::string body;
        bool logged;
    };
    const Case cases[] = {
        {"negative in a stream", true, negativeStream, true},
        {"negative in JSON", false, negativeJSON, true},
        {"no usage at all", false, R"({"type":"error"})", false},
        {"stream without its end", true, kStream.substr(0, kStream.rfind("data:")), false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        Log::Capture capture([&](std::string_view line) { lines.emplace_back(line); });
        ResponseUsage usage(c.eventStream);
        usage.feed(c.body);
        EXPECT_EQ(usage.record("req_9", std::nullopt), std::nullopt) << c.name;
        if (!c.logged) {
            EXPECT_TRUE(lines.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_TRUE(lines[0].starts_with("quillmeter usage: ")) << lines[0];
        EXPECT_NE(lines[0].find("negative"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("req_9"), std::string::npos) << lines[0];
    }
}

TEST(ResponseUsage, WhatIsHeldIsBounded) {
    const std::size_t bound = ResponseUsage::largestHeld;
    std::string padded = kMessage;  // white space after a JSON document is allowed
    std::string pastBound = kMessage;
    padded.resize(bound, ' ');
    pastBound.resize(bound + 1, ' ');
    std::string longComments;  // many short lines: nothing is held for long
    while (longComments.size() <= bound) longComments += ": keep-alive\n";
    struct Case {
        const char* name;
        bool eventStream;
        std::string body;
        bool counted;
    };
    const Case cases[] = {
        {"JSON of exactly the bound", false, padded, true},
        {"JSON past the bound", false, pastBound, false},
        {"a stream longer than the bound, of short lines", true, longComments + kStream, true},
        // A line no usage event could fill is passed over; the usage after it still counts.
        {"a stream line past the bound", true,
         "data: " + std::string(bound, 'x') + "\n\n" + kStream, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        Log::Capture capture([&](std::string_view line) { lines.emplace_back(line); });
        ResponseUsage usage(c.eventStream);
        for (std::size_t at = 0; at < c.body.size(); at += 65536) {
            usage.feed(std::string_view(c.body).substr(at, 65536));
            EXPECT_LE(usage.buffered(), bound) << c.name;
        }
        EXPECT_EQ(usage.tooLarge(), !c.counted) << c.name;
        EXPECT_EQ(usage.record("req_9", std::nullopt).has_value(), c.counted) << c.name;
        if (c.counted) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_NE(lines[0].find("more than 16777216 bytes"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("req_9"), std::string::npos) << lines[0];
        }
    }
}

}  // namespace
}  // namespace quillmeter
