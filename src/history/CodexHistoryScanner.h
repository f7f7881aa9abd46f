#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/History.h"
#include "history/SessionLineScan.h"

namespace quillmeter {

// Adds up the usage in Codex's session logs. Every log line that reports the session's
// running token total adds the increase since the previous report to the day written in its
// timestamp and to the model of the latest turn context, when the report is from before the
// cutoff. Pure logic: the caller reads the files and hands over their lines or bytes.
class CodexHistoryScanner {
  public:
    // An instant as whole seconds since 1970-01-01T00:00:00Z and nanoseconds within the second.
    struct Instant {
        std::int64_t seconds = 0;
        std::int32_t nanos = 0;

        friend auto operator<=>(const Instant&, const Instant&) = default;
        static Instant of(std::chrono::system_clock::time_point t);
    };

    // The session's cumulative usage as a log line reports it.
    struct Total {
        std::int64_t inputTokens = 0;
        std::optional<std::int64_t> cachedInputTokens;
        std::optional<std::int64_t> cacheWriteInputTokens;
        std::int64_t outputTokens = 0;

        friend bool operator==(const Total&, const Total&) = default;

        // Input without the cached part (never below 0), output, cache read, cache creation.
        Usage usage() const;
    };

    // The members of one log line that the scanner reads; all of them optional.
    struct Line {
        std::optional<std::string> timestamp;    // "timestamp"
        std::optional<std::string> type;         // "type"
        std::optional<std::string> payloadType;  // "payload"."type"
        std::optional<std::string> model;        // "payload"."model"
        std::optional<Total> total;              // "payload"."info"."total_token_usage"

        friend bool operator==(const Line&, const Line&) = default;
    };

    // Only usage strictly before `before` is counted.
    explicit CodexHistoryScanner(std::chrono::system_clock::time_point before);

    // The lines of one session log, in order. Every log starts afresh: no model, a running
    // total of zero.
    void feed(const std::vector<std::string>& session);

    // One session log handed over as bytes in pieces of any size, for logs too large to hold
    // whole. Lines end at "\n"; the text after the last one is a line too. Memory stays
    // bounded by the longest line. A log that turns out not to be UTF-8 adds nothing, like a
    // file that cannot be read as text.
    class Session {
      public:
        explicit Session(CodexHistoryScanner& scanner) : scanner_(scanner) {}
        // The next bytes of the log.
        void feed(std::string_view piece);
        // The log is complete: its usage is added to the scanner. Call at most once.
        void finish();

      private:
        friend class CodexHistoryScanner;
        void line(std::string_view text);
        void line(std::string_view text, SessionLineScan::Verdict verdict);

        CodexHistoryScanner& scanner_;
        Usage previous_;
        std::optional<std::string> model_;
        History::Days days_;   // this log's usage, added to the scanner by finish()
        std::string partial_;  // the unfinished last line
        bool valid_ = true;    // the log has been UTF-8 so far
    };

    // The usage found so far.
    const History::Days& days() const { return days_; }

    // Adds usage found elsewhere, such as another scanner's days when the logs of one import
    // are scanned on several threads. Sums saturate and increases are never negative, so the
    // order in which usage is added does not change the result.
    void add(const History::Days& days);

    // The line's members, or none when it is not a JSON object of that shape (a member of the
    // wrong type, a running total without "input_tokens" or "output_tokens"). Never throws.
    // Decodes only those members (see SessionLineDecoder).
    static std::optional<Line> decode(std::string_view text);

    // An internet date-time with fractional seconds, such as "2025-09-20T08:15:30.123Z" or
    // "2025-09-20T10:15:30.5+02:00"; none for any other text, one without a fraction included.
    static std::optional<Instant> parseTimestamp(std::string_view text);

  private:
    Instant cutoff_;
    History::Days days_;
};

}  // namespace quillmeter
