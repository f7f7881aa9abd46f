#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/ChunkedBody.h"

namespace quillmeter {
namespace {

// The outcome of feeding a body in pieces of `step` bytes (0 = all at once).
struct Outcome {
    std::string raw;
    std::string decoded;
    std::string rest;
    bool done = false;
    bool failed = false;
};

Outcome feed(const std::string& input, std::size_t step = 0) {
    ChunkedBody body;
    Outcome out;
    std::string_view left = input;
    while (!left.empty()) {
        std::string_view piece = left.substr(0, step == 0 ? left.size() : step);
        left.remove_prefix(piece.size());
        auto c = body.consume(piece);
        EXPECT_EQ(std::string(c.raw) + std::string(c.rest), piece);
        out.raw += c.raw;
        out.decoded += c.decoded;
        out.rest += c.rest;
    }
    out.done = body.done();
    out.failed = body.failed();
    return out;
}

const std::string kNext = "HTTP/1.1 200 OK\r\n";

struct Case {
    const char* name;
    std::string body;     // the bytes that belong to the body
    std::string decoded;  // its payload
    bool done;            // whether the body ends (else it fails or needs more)
    bool failed;
};

std::vector<Case> cases() {
    const std::string line8192 = "0;" + std::string(8192 - 4, 'x') + "\r\n";
    return {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", true, false},
        {"upper- and lower-case hex with extensions",
         "1A;name=value\r\n" + std::string(26, 'a') + "\r\n1a ; x\r\n" + std::string(26, 'b') +
             "\r\n0\r\n\r\n",
         std::string(26, 'a') + std::string(26, 'b'), true, false},
        {"blanks around the size", " \t3\t \r\nabc\r\n0\r\n\r\n", "abc", true, false},
        {"fifteen digits", "000000000000001\r\nz\r\n0\r\n\r\n", "z", true, false},
        {"sixteen digits fail", "0000000000000001\r\n", "", false, true},
        {"empty size fails", "\r\n", "", false, true},
        {"sign fails", "+5\r\n", "", false, true},
        {"0x prefix fails", "0x5\r\n", "", false, true},
        {"inner space fails", "1 0\r\n", "", false, true},
        {"trailers are skipped", "2\r\nab\r\n0\r\nX-Checksum: 1\r\nY: 2\r\n\r\n", "ab", true,
         false},
        {"text after data is ignored", "2\r\nab junk\r\n0\r\n\r\n", "ab", true, false},
        {"data may hold line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", true, false},
        {"line of 8192 bytes is accepted", "1\r\nq\r\n" + line8192 + "\r\n", "q", true, false},
        // The size line runs on to the first "\r\n" and is then no size at all.
        {"lone line feeds are not line ends", "3\nabc\n0\n\n\r\n", "", false, true},
    };
}

TEST(ChunkedBody, DecodesTheCasesWholeAndByteByByte) {
    for (const Case& c : cases()) {
        for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            const std::string input = c.body + kNext;
            Outcome out = feed(input, step);
            EXPECT_EQ(out.decoded, c.decoded);
            EXPECT_EQ(out.done, c.done);
            EXPECT_EQ(out.failed, c.failed);
            if (c.done || c.failed) {
                EXPECT_EQ(out.raw, c.body);
                EXPECT_EQ(out.rest, kNext);
            } else {
                EXPECT_EQ(out.raw, input);
                EXPECT_EQ(out.rest, "");
            }
        }
    }
}

TEST(ChunkedBody, FifteenSingleBytesEndTheBodyOnTheLastCall) {
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    ASSERT_EQ(body.size(), 15u);
    ChunkedBody decoder;
    std::string decoded;
    for (std::size_t i = 0; i < body.size(); ++i) {
        EXPECT_FALSE(decoder.done()) << i;
        auto c = decoder.consume(std::string_view(body).substr(i, 1));
        EXPECT_EQ(c.raw.size(), 1u);
        decoded += c.decoded;
    }
    EXPECT_TRUE(decoder.done());
    EXPECT_EQ(decoded, "hello");
}

TEST(ChunkedBody, LineCrossingTheLimitFailsAtTheByteThatCrossesIt) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1000}}) {
        // 8,192 bytes that do not end in "\r\n", then one more.
        const std::string input = "1;" + std::string(8190, 'x') + "y\r\n";
        Outcome out = feed(input, step);
        EXPECT_TRUE(out.failed);
        EXPECT_EQ(out.raw.size(), 8193u) << step;
        EXPECT_EQ(out.rest, "\r\n") << step;
    }
    // A carriage return held at the limit cannot be completed by the next byte.
    Outcome out = feed("1;" + std::string(8189, 'x') + "\r\r\n", 1);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.rest, "\n");
}

TEST(ChunkedBody, HandsOverDataAsViewsIntoTheInput) {
    ChunkedBody body;
    const std::string input = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    std::vector<std::string_view> spans;
    auto c = body.consume(input, [&](std::string_view s) { spans.push_back(s); });
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].data(), input.data() + 3);
    EXPECT_EQ(spans[1], "de");
    EXPECT_EQ(c.raw.size(), input.size());
}

TEST(ChunkedBody, ConsumesNothingOnceDoneOrFailed) {
    for (const std::string input : {"0\r\n\r\n", "zz\r\n"}) {
        ChunkedBody body;
        (void)body.consume(input);
        ChunkedBody before = body;
        auto c = body.consume("5\r\nhello\r\n");
        EXPECT_EQ(c.raw, "");
        EXPECT_EQ(c.rest, "5\r\nhello\r\n");
        EXPECT_EQ(c.decoded, "");
        EXPECT_EQ(body, before);
    }
}

}  // namespace
}  // namespace quillmeter
