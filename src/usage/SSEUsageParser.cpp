#include "usage/SSEUsageParser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <nlohmann/json.hpp>

#include "platform/JSON.h"
#include "usage/Wire.h"

namespace quillmeter {
namespace {

// What a byte of interest at `i` says about the line: the end of "message" + "_", the middle
// of "response" + "." + "completed", or a backslash that starts a \u escape of a character the
// words are made of. `skip` is set past the character that a backslash escapes, so "\\\\u" (a
// backslash, then "u") is not taken for an escape.
bool interesting(std::string_view s, size_t i, size_t& skip) {
    switch (s[i]) {
        case '_':
            return i >= 7 && std::memcmp(s.data() + i - 7, "message", 7) == 0;
        case '.':
            return i >= 8 && s.size() - i > 9 &&
                   std::memcmp(s.data() + i - 8, "response", 8) == 0 &&
                   std::memcmp(s.data() + i + 1, "completed", 9) == 0;
        default:  // '\\'
            if (i + 1 < s.size() && s[i + 1] == 'u') {
                // The words hold only "a" to "z" (U+0061 to U+007A), "_" (U+005F) and "."
                // (U+002E): an escape of any other character spells none of them. One cut
                // short is taken as a candidate.
                if (s.size() - i < 5) return true;
                const char high = s[i + 4];
                if (s[i + 2] == '0' && s[i + 3] == '0' &&
                    (high == '2' || high == '5' || high == '6' || high == '7'))
                    return true;
            }
            skip = i + 2;
            return false;
    }
}

// Whether a data line could decode to one of the four event types that change state.
//
// Every data line is a JSON object, and almost all of them are content deltas. An event can
// only matter when its "type" text is "message_start", "message_delta", "message_stop" or
// "response.completed". In JSON text a string can only decode to one of those if its raw
// bytes hold the word literally, or if it uses a \u escape of one of the words' characters
// (\u002e, \u005f or \u0060 to \u007f, in either case): the other escapes produce quote,
// backslash, slash and control characters, which none of the words contain. So a line with
// neither "message_" nor "response.completed" nor such an escape cannot change the parser's
// state, and skipping its decode changes no result. The scan looks only at the bytes '_', '.'
// and backslash, sixteen bytes at a time.
bool mayMatter(std::string_view s) {
    size_t i = 0;
    size_t skip = 0;
#if defined(__SSE2__)
    const __m128i underscore = _mm_set1_epi8('_');
    const __m128i dot = _mm_set1_epi8('.');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= s.size(); i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, underscore), _mm_cmpeq_epi8(v, dot)),
                         _mm_cmpeq_epi8(v, backslash));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        while (mask != 0) {
            size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            mask &= mask - 1;
            if (at >= skip && interesting(s, at, skip)) return true;
        }
    }
#endif
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c == '_' || c == '.' || c == '\\') && i >= skip && interesting(s, i, skip))
            return true;
    }
    return false;
}

// The usage of a message_delta event: each count optional, null counting as absent.
struct DeltaUsage {
    std::optional<std::int64_t> counts[4];
};

constexpr const char* kDeltaKeys[4] = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                       "cache_creation_input_tokens"};

std::optional<DeltaUsage> decodeDelta(const nlohmann::json& value, bool* negative) {
    if (!value.is_object()) return std::nullopt;
    DeltaUsage d;
    for (int i = 0; i < 4; ++i) {
        if (const nlohmann::json* m = JSON::member(value, kDeltaKeys[i])) {
            d.counts[i] = JSON::int64(*m);
            if (!d.counts[i]) return std::nullopt;
            if (*d.counts[i] < 0) {
                *negative = true;
                return std::nullopt;
            }
        }
    }
    return d;
}

}  // namespace

namespace {

// The places, among the `count` bytes from `at` (bit k for at + k), where a line could begin
// to matter: "e_" and "e." (the ends of "message_" and of "response." before "completed") and
// a backslash before "u". A line that holds none of them has no data the parser acts on, for
// the reasons given at mayMatter; the rest go through the exact check. Both bytes of a pair
// lie in one line, since neither is a line feed.
std::uint32_t scalarCandidates(const char* p, std::size_t n, std::size_t at, std::size_t count) {
    std::uint32_t candidates = 0;
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t i = at + k;
        char c = p[i];
        bool pair = ((c == '_' || c == '.') && i > 0 && p[i - 1] == 'e') ||
                    (c == '\\' && i + 1 < n && p[i + 1] == 'u');
        if (pair) candidates |= 1u << k;
    }
    return candidates;
}

}  // namespace

void SSEUsageParser::feed(std::string_view piece) {
    if (!buffer_.empty() || overlong_) {
        const void* nl = std::memchr(piece.data(), '\n', piece.size());
        const size_t n = nl == nullptr
                             ? piece.size()
                             : static_cast<size_t>(static_cast<const char*>(nl) - piece.data());
        if (!overlong_ && buffer_.size() + n > longestLine) {
            overlong_ = true;
            buffer_ = std::string();
        }
        if (nl == nullptr) {
            if (!overlong_) buffer_.append(piece);
            return;
        }
        if (!overlong_) {
            buffer_.append(piece.substr(0, n));
            line(buffer_);
        }
        buffer_.clear();
        overlong_ = false;
        piece.remove_prefix(n + 1);
    }
    // Complete lines are handled straight from the piece, and only those that hold a
    // candidate. Candidates are rare (most lines are content deltas), so the scan looks for
    // them alone, branching only where one is, and finds a candidate's line around it. Only
    // the unfinished tail is kept.
    const char* p = piece.data();
    const std::size_t n = piece.size();
    const void* lastFeed = ::memrchr(p, '\n', n);
    // Complete lines end here; the rest is the unfinished tail.
    const std::size_t end =
        lastFeed == nullptr ? 0
                            : static_cast<std::size_t>(static_cast<const char*>(lastFeed) - p) + 1;
    std::size_t next = 0;  // where the first line not yet handled begins
    auto take = [&](std::size_t base, std::uint32_t candidates) {
        while (candidates != 0) {
            const std::size_t at = base + static_cast<unsigned>(__builtin_ctz(candidates));
            candidates &= candidates - 1;
            if (at < next || at >= end) continue;  // a line already handled, or the tail
            const void* before = ::memrchr(p + next, '\n', at - next);
            const std::size_t start =
                before == nullptr
                    ? next
                    : static_cast<std::size_t>(static_cast<const char*>(before) - p) + 1;
            const auto* feed = static_cast<const char*>(std::memchr(p + at, '\n', end - at));
            const std::size_t stop = static_cast<std::size_t>(feed - p);
            line(piece.substr(start, stop - start));
            next = stop + 1;
        }
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    if (end >= 16) {
        const __m128i e = _mm_set1_epi8('e'), underscore = _mm_set1_epi8('_');
        const __m128i dot = _mm_set1_epi8('.'), backslash = _mm_set1_epi8('\\');
        const __m128i u = _mm_set1_epi8('u');
        // The candidates among the 16 bytes `x`, with the byte before each in `before` and
        // the one after in `after`.
        auto candidates = [&](__m128i before, __m128i x, __m128i after) {
            __m128i word =
                _mm_and_si128(_mm_cmpeq_epi8(before, e),
                              _mm_or_si128(_mm_cmpeq_epi8(x, underscore), _mm_cmpeq_epi8(x, dot)));
            __m128i escape = _mm_and_si128(_mm_cmpeq_epi8(x, backslash), _mm_cmpeq_epi8(after, u));
            return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(word, escape)));
        };
        auto load = [p](std::size_t at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        };
        // The first block: nothing before the piece's first byte counts (a line that began in
        // an earlier piece was finished above, from the buffer).
        {
            const __m128i x = load(0);
            const __m128i after = n >= 17 ? load(1) : _mm_srli_si128(x, 1);
            if (const std::uint32_t c = candidates(_mm_slli_si128(x, 1), x, after)) take(0, c);
        }
        for (i = 16; i + 17 <= end; i += 16) {
            if (const std::uint32_t c = candidates(load(i - 1), load(i), load(i + 1))) take(i, c);
        }
        // The last bytes of the complete lines, as the block that ends them with the bytes
        // already taken masked out. The last of them is a line feed, so the byte after it
        // (beyond the piece when the piece ends there) changes nothing.
        if (i < end) {
            const std::size_t at = end - 16;
            const __m128i x = load(at);
            const __m128i after = end < n ? load(at + 1) : _mm_srli_si128(x, 1);
            const std::uint32_t fresh = ~std::uint32_t{0} << (i - at);
            if (const std::uint32_t c = candidates(load(at - 1), x, after) & fresh) take(at, c);
            i = end;
        }
    }
#endif
    for (; i < end; i += 32) take(i, scalarCandidates(p, n, i, std::min<std::size_t>(32, end - i)));
    if (end < n) {
        overlong_ = n - end > longestLine;
        if (!overlong_) buffer_.assign(piece.substr(end));
    }
}

void SSEUsageParser::line(std::string_view text) {
    if (text.size() < 5 || std::memcmp(text.data(), "data:", 5) != 0) return;
    std::string_view json = text.substr(5);
    if (!mayMatter(json)) return;
    event(json);
}

void SSEUsageParser::event(std::string_view text) {
    if (negative_) return;
    // A space after "data:" and a carriage return before the line feed are JSON white space.
    auto doc = JSON::parse(text);
    if (!doc || !doc->is_object()) return;
    const nlohmann::json* typeJSON = JSON::member(*doc, "type");
    if (typeJSON == nullptr || !typeJSON->is_string()) return;

    // The whole event must decode before any of it is used: a listed member of the wrong
    // shape makes the line malformed, and malformed lines are ignored.
    // A negative count, though, is not a line to pass over: the counts around it cannot be
    // trusted either, so the stream yields no usage at all.
    bool negative = false;
    auto refuse = [&] {
        if (!negative) return;
        negative_ = true;
        current_.reset();
    };
    std::optional<MessageUsage> message;
    if (const nlohmann::json* m = JSON::member(*doc, "message")) {
        message = Wire::message(*m, &negative);
        if (!message) return refuse();
    }
    std::optional<DeltaUsage> delta;
    if (const nlohmann::json* u = JSON::member(*doc, "usage")) {
        delta = decodeDelta(*u, &negative);
        if (!delta) return refuse();
    }
    std::optional<MessageUsage> response;
    if (const nlohmann::json* r = JSON::member(*doc, "response")) {
        response = Wire::response(*r, nullptr, &negative);
        if (!response) return refuse();
    }

    const std::string& type = typeJSON->get_ref<const std::string&>();
    if (type == "message_start") {
        current_ = std::move(message);
    } else if (type == "message_delta") {
        if (delta && current_) {
            std::int64_t* slots[4] = {&current_->usage.inputTokens, &current_->usage.outputTokens,
                                      &current_->usage.cacheReadInputTokens,
                                      &current_->usage.cacheCreationInputTokens};
            // Delta counts replace the earlier ones; they are never added.
            for (int i = 0; i < 4; ++i) {
                if (delta->counts[i]) *slots[i] = *delta->counts[i];
            }
        }
    } else if (type == "message_stop") {
        stopped_ = true;
    } else if (type == "response.completed") {
        current_ = std::move(response);
        stopped_ = current_.has_value();
    }
}

}  // namespace quillmeter
