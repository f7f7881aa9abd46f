// Exchange::fromServer over a counted 200 response carrying a 10 MB event stream in the
// chunked coding, read in 16 KB pieces as the proxy receives them. Each event is sent as one
// chunk, the way the API flushes them. Target: at least 1 GB/s median.
#include "proxy/Exchange.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

std::string hex(std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (; n > 0; n /= 16) out.insert(out.begin(), digits[n % 16]);
    return out;
}

// One event as one chunk.
void event(std::string& body, const std::string& text) {
    body += hex(text.size());
    body += "\r\n";
    body += text;
    body += "\r\n";
}

std::string response(std::size_t target) {
    std::mt19937 rng(11);
    static const char* words[] = {
        "the", "function",  "returns", "a",   "value", "if", "(x)", "{",  "}", "std::string",
        "\\n", "\\\"q\\\"", "\\t",     "for", "int",   "i",  "=",   "0;", "é", "\\u00e9"};
    std::string body =
        "HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 09:00:00 GMT\r\n"
        "Content-Type: text/event-stream; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
        "Connection: keep-alive\r\nrequest-id: req_011CXYZ\r\n\r\n";
    body.reserve(target + 4096);
    event(
        body,
        "event: message_start\n"
        R"(data: {"type":"message_start","message":{"id":"msg_01XYZ","type":"message","role":"assistant","model":"claude-opus-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"cache_creation_input_tokens":0,"cache_read_input_tokens":20480,"output_tokens":1}}})"
        "\n\n");
    event(
        body,
        "event: content_block_start\n"
        R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n\n");
    for (std::size_t n = 0; body.size() < target; ++n) {
        std::string text =
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
        const int count = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < count; ++i) {
            // One delta in fifty carries a \u escape, which the usage parser must decode.
            text += words[rng() % (n % 50 == 0 ? 20 : 19)];
            text += ' ';
        }
        text += "\"}}\n\n";
        event(body, text);
        if (n % 200 == 199) event(body, "event: ping\ndata: {\"type\": \"ping\"}\n\n");
    }
    event(body,
          "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
    event(
        body,
        "event: message_delta\n"
        R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":98765}})"
        "\n\n");
    event(body, "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    return body + "0\r\n\r\n";
}

const std::string kRequest =
    "POST /v1/messages?beta=true HTTP/1.1\r\nHost: api.anthropic.com\r\n"
    "Accept-Encoding: gzip, deflate, br\r\nContent-Type: application/json\r\n"
    "Content-Length: 2\r\n\r\n{}";

void BM_FromServerChunkedEventStream(benchmark::State& state) {
    static const std::string bytes = response(10 * 1024 * 1024);
    const std::size_t piece = 16 * 1024;
    for (auto _ : state) {
        quillmeter::Exchange exchange;
        benchmark::DoNotOptimize(exchange.fromClient(kRequest));
        std::size_t records = 0;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            records += exchange.fromServer(std::string_view(bytes).substr(at, piece)).size();
        }
        if (records != 1 || exchange.busy() || exchange.piped()) {
            state.SkipWithError("the stream was not counted once");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FromServerChunkedEventStream)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
