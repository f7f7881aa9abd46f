#include "history/CodexHistoryScanner.h"

#include <cstring>
#include <limits>

#include "history/SessionLineDecoder.h"
#include "history/SessionLineScan.h"

namespace quillmeter {
namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// Running totals come from files anyone can write; arithmetic stops at the ends of the range.

std::int64_t increase(std::int64_t current, std::int64_t previous) {
    std::int64_t r;
    if (__builtin_sub_overflow(current, previous, &r)) return previous < 0 ? kLargest : 0;
    return r > 0 ? r : 0;
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// The model of a turn context: 1 to 64 characters of [a-z0-9.-].
bool validModel(std::string_view m) {
    if (m.empty() || m.size() > 64) return false;
    for (char c : m) {
        if (!((c >= 'a' && c <= 'z') || isAsciiDigit(c) || c == '.' || c == '-')) return false;
    }
    return true;
}

int twoDigits(const char* p) {
    return (p[0] - '0') * 10 + (p[1] - '0');
}

bool digits(std::string_view s, std::size_t at, std::size_t count) {
    if (s.size() < at + count) return false;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!isAsciiDigit(s[i])) return false;
    }
    return true;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

CodexHistoryScanner::Instant CodexHistoryScanner::Instant::of(
    std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t s = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --s;
    }
    return Instant{s, static_cast<std::int32_t>(rest)};
}

Usage CodexHistoryScanner::Total::usage() const {
    std::int64_t cached = cachedInputTokens.value_or(0);
    return Usage{increase(inputTokens, cached), outputTokens, cached,
                 cacheWriteInputTokens.value_or(0)};
}

CodexHistoryScanner::CodexHistoryScanner(std::chrono::system_clock::time_point before)
    : cutoff_(Instant::of(before)) {}

std::optional<CodexHistoryScanner::Instant> CodexHistoryScanner::parseTimestamp(
    std::string_view s) {
    // yyyy-MM-ddTHH:mm:ss.f+ then Z or +HH:mm or -HH:mm (RFC 3339 section 5.6)
    if (!digits(s, 0, 4) || s.size() < 21 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
        !digits(s, 8, 2) || s[10] != 'T' || !digits(s, 11, 2) || s[13] != ':' ||
        !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2) || s[19] != '.') {
        return std::nullopt;
    }
    const char* p = s.data();
    std::int64_t year = twoDigits(p) * 100 + twoDigits(p + 2);
    unsigned month = static_cast<unsigned>(twoDigits(p + 5));
    unsigned day = static_cast<unsigned>(twoDigits(p + 8));
    int hour = twoDigits(p + 11), minute = twoDigits(p + 14), second = twoDigits(p + 17);
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::size_t i = 20;
    std::int32_t nanos = 0;
    std::int32_t scale = 100'000'000;
    while (i < s.size() && isAsciiDigit(s[i])) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
    }
    if (i == 20) return std::nullopt;  // a fraction needs a digit
    std::int64_t offset = 0;
    if (i + 1 == s.size() && s[i] == 'Z') {
        // UTC
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2) &&
               s[i + 3] == ':' && digits(s, i + 4, 2)) {
        int oh = twoDigits(p + i + 1), om = twoDigits(p + i + 4);
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 60 + om) * 60 * (s[i] == '+' ? 1 : -1);
    } else {
        return std::nullopt;
    }
    std::int64_t seconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return Instant{seconds, nanos};
}

std::optional<CodexHistoryScanner::Line> CodexHistoryScanner::decode(std::string_view text) {
    return SessionLineDecoder::decode(text);
}

void CodexHistoryScanner::feed(const std::vector<std::string>& session) {
    Session s(*this);
    for (const std::string& line : session) s.line(line);
    s.finish();
}

void CodexHistoryScanner::add(const History::Days& days) {
    for (const auto& [day, models] : days) {
        auto& target = days_[day];
        for (const auto& [model, u] : models) target[model].add(u);
    }
}

void CodexHistoryScanner::Session::feed(std::string_view piece) {
    if (!valid_) return;  // nothing of this log will count
    if (!partial_.empty()) {
        const void* nl = std::memchr(piece.data(), '\n', piece.size());
        if (nl == nullptr) {
            partial_.append(piece);
            return;
        }
        std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - piece.data());
        partial_.append(piece.substr(0, n));
        line(partial_);
        partial_.clear();
        piece.remove_prefix(n + 1);
    }
    // Complete lines are handled straight from the piece, each found and looked at in one
    // pass; only the unfinished tail is kept.
    while (valid_) {
        SessionLineScan::Line first = SessionLineScan::firstLine(piece);
        if (first.end == std::string_view::npos) {
            partial_.assign(piece);
            return;
        }
        line(piece.substr(0, first.end), first.verdict);
        piece.remove_prefix(first.end + 1);
    }
}

void CodexHistoryScanner::Session::finish() {
    line(partial_);
    partial_.clear();
    partial_.shrink_to_fit();
    if (valid_) scanner_.add(days_);
    days_.clear();
}

void CodexHistoryScanner::Session::line(std::string_view text) {
    if (!valid_) return;  // nothing of this log will count
    line(text, SessionLineScan::scan(text));
}

void CodexHistoryScanner::Session::line(std::string_view text, SessionLineScan::Verdict v) {
    if (!v.valid) {
        valid_ = false;
        return;
    }
    if (!v.mayMatter) return;
    auto decoded = decode(text);
    if (!decoded) return;
    const Line& l = *decoded;

    // A turn context names the model of the reports that follow it.
    if (l.type == "turn_context" && l.model && validModel(*l.model)) {
        model_ = l.model;
        return;
    }
    if (l.payloadType != "token_count" || !l.total) return;
    Usage current = l.total->usage();
    if (!l.timestamp) return;
    auto when = parseTimestamp(*l.timestamp);
    if (!when) return;

    Usage delta{increase(current.inputTokens, previous_.inputTokens),
                increase(current.outputTokens, previous_.outputTokens),
                increase(current.cacheReadInputTokens, previous_.cacheReadInputTokens),
                increase(current.cacheCreationInputTokens, previous_.cacheCreationInputTokens)};
    bool any = delta.inputTokens > 0 || delta.outputTokens > 0 || delta.cacheReadInputTokens > 0 ||
               delta.cacheCreationInputTokens > 0;
    if (*when < scanner_.cutoff_ && model_ && any) {
        days_[l.timestamp->substr(0, 10)][*model_].add(delta);
    }
    // A report counts as the new reference whether or not it was counted: a running total
    // that falls (a new session state) adds nothing and the next increase is measured from it.
    previous_ = current;
}

}  // namespace quillmeter
