#pragma once

#include <optional>
#include <string_view>

#include "history/CodexHistoryScanner.h"

namespace quillmeter {

// Decodes one line of a Codex session log into the few members the scanner reads, without
// building a document: one pass that checks the whole line is exactly one JSON value
// (RFC 8259; a leading byte order mark is allowed, as the general JSON reader allows it) and
// keeps only "timestamp", "type", "payload"."type", "payload"."model" and the running total.
// It answers exactly what decoding the whole document with JSON::parse and then reading those
// members would: the same texts are refused, a later duplicate member replaces an earlier
// one, null counts as absent, and a listed member of the wrong type refuses the line.
class SessionLineDecoder {
  public:
    // None for anything that is not a JSON object of the line's shape. Never throws; nesting
    // depth is bounded only by memory, never by the stack.
    static std::optional<CodexHistoryScanner::Line> decode(std::string_view text);
};

}  // namespace quillmeter
