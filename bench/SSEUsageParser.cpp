// SSEUsageParser::feed over a realistic 10 MB Claude stream (message_start, many
// content_block_delta events, message_delta with usage, message_stop), fed in 16 KB pieces
// as the forwarder receives them. Target: at least 1 GB/s median.
#include "usage/SSEUsageParser.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

std::string claudeStream(std::size_t target) {
    std::mt19937 rng(7);
    static const char* words[] = {
        "the",         "function", "returns",        "a",   "value", "if",  "(x)", "{", "}",
        "std::string", "\\n",      "\\\"quoted\\\"", "\\t", "for",   "int", "i",   "=", "0;",
        "é",           "→",        "\\u00e9"};
    std::string s;
    s.reserve(target + 4096);
    s +=
        "event: message_start\n"
        R"(data: {"type":"message_start","message":{"id":"msg_01XYZ","type":"message","role":"assistant","model":"claude-opus-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"cache_creation_input_tokens":0,"cache_read_input_tokens":20480,"output_tokens":1}}})"
        "\n\n"
        "event: content_block_start\n"
        R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n\n";
    std::size_t n = 0;
    while (s.size() < target) {
        std::string text;
        int count = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < count; ++i) {
            // One delta in fifty carries a \u escape, which forces a full decode.
            const char* w = words[rng() % (n % 50 == 0 ? 21 : 20)];
            text += w;
            text += ' ';
        }
        s +=
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
        s += text;
        s += "\"}}\n\n";
        if (++n % 200 == 0) s += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
    }
    s +=
        "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
        "event: message_delta\n"
        R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":98765}})"
        "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return s;
}

void BM_FeedClaudeStream(benchmark::State& state) {
    static const std::string stream = claudeStream(10 * 1024 * 1024);
    const std::size_t piece = 16 * 1024;
    for (auto _ : state) {
        quillmeter::SSEUsageParser parser;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            parser.feed(std::string_view(stream).substr(at, piece));
        }
        auto result = parser.result();
        if (!result || result->usage.outputTokens != 98765) state.SkipWithError("wrong result");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedClaudeStream)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
