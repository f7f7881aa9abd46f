#include "history/SessionLineScan.h"

#include <cstdint>
#include <cstring>

#include "platform/UTF8.h"
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMETER_X86 1
#endif

namespace quillmeter {
namespace {

using Verdict = SessionLineScan::Verdict;
constexpr std::size_t kInvalid = static_cast<std::size_t>(-1);

// The end of the run of non-ASCII bytes that starts at `i`, or kInvalid when a sequence in it
// is ill-formed UTF-8 (Unicode table 3-7: no overlong forms, surrogates or values above
// U+10FFFF).
std::size_t nonASCIIRun(const unsigned char* p, std::size_t i, std::size_t n) {
    while (i < n && p[i] >= 0x80) {
        std::size_t length = UTF8::sequenceLength(p + i, n - i);
        if (length == 0) return kInvalid;
        i += length;
    }
    return i;
}

// Whether the candidate at `i` ("_" between "n" and "c", or a backslash before "u") really is
// the "_" of "turn_context" or "token_count", or the start of "\u005X" to "\u007X", which
// covers the escapes of "_" and of the lower-case letters in either case of hex digits. Only
// bytes that must match are required to be there: none of them is a line feed, so the answer
// is the same whether `n` is the end of the line or of a block holding more lines.
bool interesting(const unsigned char* p, std::size_t i, std::size_t n) {
    if (p[i] == '_') {
        return (i >= 4 && n - i > 7 && std::memcmp(p + i - 4, "turn_context", 12) == 0) ||
               (i >= 5 && n - i > 5 && std::memcmp(p + i - 5, "token_count", 11) == 0);
    }
    return n - i >= 5 && p[i + 1] == 'u' && p[i + 2] == '0' && p[i + 3] == '0' && p[i + 4] >= '5' &&
           p[i + 4] <= '7';
}

// Handles the findings of one block whose bit k stands for position base + k: `high` marks
// non-ASCII bytes, `hits` candidates. `checked` is where UTF-8 validation has reached. False
// once the line is known to be ill-formed.
__attribute__((always_inline)) inline bool block(const unsigned char* p, std::size_t n,
                                                 std::size_t base, std::uint32_t high,
                                                 std::uint32_t hits, std::size_t& checked,
                                                 Verdict& v) {
    while (high != 0) {
        std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(high));
        if (at < checked) {  // inside a run already validated
            std::size_t k = checked - base;
            high = k >= 32 ? 0 : high & (~std::uint32_t{0} << k);
            continue;
        }
        checked = nonASCIIRun(p, at, n);
        if (checked == kInvalid) {
            v.valid = false;
            return false;
        }
    }
    while (hits != 0 && !v.mayMatter) {
        std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(hits));
        hits &= hits - 1;
        v.mayMatter = interesting(p, at, n);
    }
    return true;
}

using Line = SessionLineScan::Line;
constexpr std::size_t npos = std::string_view::npos;

// The end of a line found ill-formed at or after `from`: the scan stopped there, and no line
// feed comes before it.
Line illFormed(const unsigned char* p, std::size_t n, std::size_t from, const Verdict& v,
               bool lines) {
    if (!lines) return Line{v, npos};
    const void* nl = std::memchr(p + from, '\n', n - from);
    return Line{v, nl == nullptr
                       ? npos
                       : static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - p)};
}

// Positions from `i` to the end, one at a time. With `kLines`, the first line feed ends the
// line.
template <bool kLines>
Line scalarTail(const unsigned char* p, std::size_t n, std::size_t i, std::size_t checked,
                Verdict v) {
    for (; i < n; ++i) {
        if (kLines && p[i] == '\n') return Line{v, i};
        std::uint32_t high = p[i] >= 0x80;
        std::uint32_t hit =
            (p[i] == '_' && i >= 1 && p[i - 1] == 'n' && i + 1 < n && p[i + 1] == 'c') ||
            (p[i] == '\\' && i + 1 < n && p[i + 1] == 'u');
        if ((high | hit) != 0 && !block(p, n, i, high, hit, checked, v)) {
            return illFormed(p, n, i, v, kLines);
        }
    }
    return Line{v, npos};
}

// Position 0, which has no byte before it. False when the scan is over: the line is empty or
// ill-formed.
template <bool kLines>
bool first(const unsigned char* p, std::size_t n, std::size_t& checked, Line& result) {
    if (n == 0) return false;
    if (kLines && p[0] == '\n') {
        result.end = 0;
        return false;
    }
    if (!block(p, n, 0, p[0] >= 0x80, p[0] == '\\' && n > 1 && p[1] == 'u', checked,
               result.verdict)) {
        result = illFormed(p, n, 0, result.verdict, kLines);
        return false;
    }
    return true;
}

// Handles the masks of one SIMD block at `i`: `high` (non-ASCII bytes), `hits` (candidates)
// and, with `kLines`, `ends` (line feeds). True when the scan is over, with `result` set: a
// line feed in the block ends the line there, and only the positions before it are looked at;
// an ill-formed sequence ends it too.
template <bool kLines>
__attribute__((always_inline)) inline bool settled(const unsigned char* p, std::size_t n,
                                                   std::size_t i, std::uint32_t high,
                                                   std::uint32_t hits, std::uint32_t ends,
                                                   std::size_t& checked, Line& result) {
    Verdict& v = result.verdict;
    if (kLines && ends != 0) {
        auto k = static_cast<unsigned>(__builtin_ctz(ends));
        std::uint32_t below = (std::uint32_t{1} << k) - 1;
        result.end = i + k;
        if (((high | hits) & below) != 0) {
            // The line ends here either way; the block only settles the verdict of its part.
            (void)block(p, result.end, i, high & below, hits & below, checked, v);
        }
        return true;
    }
    if ((high | hits) != 0 && !block(p, n, i, high, hits, checked, v)) {
        result = illFormed(p, n, i, v, kLines);
        return true;
    }
    return false;
}

#if QUILLMETER_X86
// 16 bytes at a time. `before` and `after` are the same bytes one position earlier and later,
// so "n_c" and "\u" are found without carrying anything between blocks. With `kLines`, a line
// feed in the block ends the line there: only the positions before it are looked at, with that
// end as the line's.
template <bool kLines>
Line scanSSE2(const unsigned char* p, std::size_t n) {
    Line result{Verdict{}, npos};
    std::size_t checked = 0;
    if (!first<kLines>(p, n, checked, result)) return result;
    Verdict& v = result.verdict;
    std::size_t i = 1;
    const __m128i underscore = _mm_set1_epi8('_'), backslash = _mm_set1_epi8('\\');
    const __m128i n8 = _mm_set1_epi8('n'), c8 = _mm_set1_epi8('c'), u8 = _mm_set1_epi8('u');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 17 <= n; i += 16) {
        __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 1));
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(x));
        std::uint32_t hits = 0;
        if (!v.mayMatter) {
            __m128i word = _mm_and_si128(
                _mm_and_si128(_mm_cmpeq_epi8(before, n8), _mm_cmpeq_epi8(x, underscore)),
                _mm_cmpeq_epi8(after, c8));
            __m128i escape = _mm_and_si128(_mm_cmpeq_epi8(x, backslash), _mm_cmpeq_epi8(after, u8));
            hits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(word, escape)));
        }
        std::uint32_t ends = 0;
        if constexpr (kLines) {
            ends = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lf)));
        }
        if (settled<kLines>(p, n, i, high, hits, ends, checked, result)) return result;
    }
    return scalarTail<kLines>(p, n, i, checked, v);
}

// The same, 32 bytes at a time.
template <bool kLines>
__attribute__((target("avx2"))) Line scanAVX2(const unsigned char* p, std::size_t n) {
    Line result{Verdict{}, npos};
    std::size_t checked = 0;
    if (!first<kLines>(p, n, checked, result)) return result;
    Verdict& v = result.verdict;
    std::size_t i = 1;
    const __m256i underscore = _mm256_set1_epi8('_'), backslash = _mm256_set1_epi8('\\');
    const __m256i n8 = _mm256_set1_epi8('n'), c8 = _mm256_set1_epi8('c'),
                  u8 = _mm256_set1_epi8('u');
    const __m256i lf = _mm256_set1_epi8('\n');
    for (; i + 33 <= n; i += 32) {
        __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 1));
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(x));
        std::uint32_t hits = 0;
        if (!v.mayMatter) {
            __m256i word = _mm256_and_si256(
                _mm256_and_si256(_mm256_cmpeq_epi8(before, n8), _mm256_cmpeq_epi8(x, underscore)),
                _mm256_cmpeq_epi8(after, c8));
            __m256i escape =
                _mm256_and_si256(_mm256_cmpeq_epi8(x, backslash), _mm256_cmpeq_epi8(after, u8));
            hits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(word, escape)));
        }
        std::uint32_t ends = 0;
        if constexpr (kLines) {
            ends = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, lf)));
        }
        if (settled<kLines>(p, n, i, high, hits, ends, checked, result)) return result;
    }
    return scalarTail<kLines>(p, n, i, checked, v);
}
#endif

template <bool kLines>
Line scanText(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
#if QUILLMETER_X86
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? scanAVX2<kLines>(p, text.size()) : scanSSE2<kLines>(p, text.size());
#else
    Line result{Verdict{}, npos};
    std::size_t checked = 0;
    if (!first<kLines>(p, text.size(), checked, result)) return result;
    return scalarTail<kLines>(p, text.size(), 1, checked, result.verdict);
#endif
}

}  // namespace

SessionLineScan::Verdict SessionLineScan::scan(std::string_view line) {
    return scanText<false>(line).verdict;
}

SessionLineScan::Line SessionLineScan::firstLine(std::string_view text) {
    return scanText<true>(text);
}

}  // namespace quillmeter
