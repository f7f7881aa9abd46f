// The session-line decoder against the plain reading of the same members from a whole
// decoded document: both must give the same answer for every input, and the line scan must
// never pass over a line that matters. The input is also fed as one session log, as lines and
// in pieces, and both ways must add the same usage.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "history/CodexHistoryScanner.h"
#include "history/SessionLineDecoder.h"
#include "history/SessionLineScan.h"
#include "platform/JSON.h"
#include "platform/UTF8.h"

namespace quillmeter::fuzz::session_line {

namespace {

using quillmeter::CodexHistoryScanner;
using quillmeter::JSON;

bool optionalString(const nlohmann::json& object, const char* key,
                    std::optional<std::string>& out) {
    const nlohmann::json* v = JSON::member(object, key);
    if (v == nullptr) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool optionalInt(const nlohmann::json& object, const char* key, std::optional<std::int64_t>& out) {
    const nlohmann::json* v = JSON::member(object, key);
    if (v == nullptr) return true;
    out = JSON::int64(*v);
    return out.has_value();
}

std::optional<CodexHistoryScanner::Line> reference(std::string_view text) {
    auto doc = JSON::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    CodexHistoryScanner::Line line;
    if (!optionalString(*doc, "timestamp", line.timestamp)) return std::nullopt;
    if (!optionalString(*doc, "type", line.type)) return std::nullopt;
    const nlohmann::json* payload = JSON::member(*doc, "payload");
    if (payload == nullptr) return line;
    if (!payload->is_object()) return std::nullopt;
    if (!optionalString(*payload, "type", line.payloadType)) return std::nullopt;
    if (!optionalString(*payload, "model", line.model)) return std::nullopt;
    const nlohmann::json* info = JSON::member(*payload, "info");
    if (info == nullptr) return line;
    if (!info->is_object()) return std::nullopt;
    const nlohmann::json* total = JSON::member(*info, "total_token_usage");
    if (total == nullptr) return line;
    if (!total->is_object()) return std::nullopt;
    std::optional<std::int64_t> input, output;
    CodexHistoryScanner::Total t;
    if (!optionalInt(*total, "input_tokens", input) || !input) return std::nullopt;
    if (!optionalInt(*total, "output_tokens", output) || !output) return std::nullopt;
    if (!optionalInt(*total, "cached_input_tokens", t.cachedInputTokens)) return std::nullopt;
    if (!optionalInt(*total, "cache_write_input_tokens", t.cacheWriteInputTokens)) {
        return std::nullopt;
    }
    t.inputTokens = *input;
    t.outputTokens = *output;
    line.total = t;
    return line;
}

}  // namespace

QUILLMETER_FUZZ_TARGET(SessionLine) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto line = quillmeter::SessionLineDecoder::decode(text);
    if (line != reference(text)) std::abort();

    // The cheap scan is exact: it checks UTF-8 like the full check, and a line it passes over
    // can never be a turn context or a usage report.
    auto verdict = quillmeter::SessionLineScan::scan(text);
    if (verdict.valid != quillmeter::UTF8::valid(text)) std::abort();
    if (!verdict.mayMatter && line &&
        (line->type == "turn_context" || line->payloadType == "token_count")) {
        std::abort();
    }

    // The first line found in a block gets the verdict the line gets on its own.
    auto first = quillmeter::SessionLineScan::firstLine(text);
    std::size_t end = text.find('\n');
    auto alone = quillmeter::SessionLineScan::scan(text.substr(0, end));
    if (first.end != end || first.verdict.valid != alone.valid ||
        (alone.valid && first.verdict.mayMatter != alone.mayMatter)) {
        std::abort();
    }

    auto cutoff = std::chrono::system_clock::from_time_t(1800000000);
    CodexHistoryScanner lines(cutoff);
    std::vector<std::string> split;
    for (std::size_t start = 0;;) {
        std::size_t nl = text.find('\n', start);
        split.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    lines.feed(split);

    CodexHistoryScanner pieces(cutoff);
    CodexHistoryScanner::Session session(pieces);
    std::size_t step = size % 7 + 1;
    for (std::size_t at = 0; at < size; at += step) session.feed(text.substr(at, step));
    session.finish();
    // A log that is not UTF-8 adds nothing read as a file; given as lines it may add some.
    if (quillmeter::UTF8::valid(text) ? pieces.days() != lines.days() : !pieces.days().empty()) {
        std::abort();
    }
    return 0;
}

}  // namespace quillmeter::fuzz::session_line
