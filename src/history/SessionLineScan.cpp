#include "history/SessionLineScan.h"

#include "platform/UTF8.h"

#include <cstdint>
#include <cstring>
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
// covers the escapes of "_" and of the lower-case letters in either case of hex digits.
bool interesting(const unsigned char* p, std::size_t i, std::size_t n) {
    if (p[i] == '_') {
        return (i >= 4 && n - i > 7 && std::memcmp(p + i - 4, "turn_context", 12) == 0) ||
               (i >= 5 && n - i > 5 && std::memcmp(p + i - 5, "token_count", 11) == 0);
    }
    return n - i >= 6 && p[i + 1] == 'u' && p[i + 2] == '0' && p[i + 3] == '0' && p[i + 4] >= '5' &&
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

// Positions from `i` to the end, one at a time.
Verdict scalarTail(const unsigned char* p, std::size_t n, std::size_t i, std::size_t checked,
                   Verdict v) {
    for (; i < n; ++i) {
        std::uint32_t high = p[i] >= 0x80;
        std::uint32_t hit =
            (p[i] == '_' && i >= 1 && p[i - 1] == 'n' && i + 1 < n && p[i + 1] == 'c') ||
            (p[i] == '\\' && i + 1 < n && p[i + 1] == 'u');
        if ((high | hit) != 0 && !block(p, n, i, high, hit, checked, v)) return v;
    }
    return v;
}

#if QUILLMETER_X86
Verdict scanSSE2(const unsigned char* p, std::size_t n) {
    Verdict v;
    std::size_t checked = 0;
    std::size_t i = 1;  // position 0 has no byte before it: the tail loop covers it
    if (n > 0 && !block(p, n, 0, p[0] >= 0x80, p[0] == '\\' && n > 1 && p[1] == 'u', checked, v)) {
        return v;
    }
    const __m128i underscore = _mm_set1_epi8('_'), backslash = _mm_set1_epi8('\\');
    const __m128i n8 = _mm_set1_epi8('n'), c8 = _mm_set1_epi8('c'), u8 = _mm_set1_epi8('u');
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
        if ((high | hits) != 0 && !block(p, n, i, high, hits, checked, v)) return v;
    }
    return scalarTail(p, n, i, checked, v);
}

__attribute__((target("avx2"))) Verdict scanAVX2(const unsigned char* p, std::size_t n) {
    Verdict v;
    std::size_t checked = 0;
    std::size_t i = 1;
    if (n > 0 && !block(p, n, 0, p[0] >= 0x80, p[0] == '\\' && n > 1 && p[1] == 'u', checked, v)) {
        return v;
    }
    const __m256i underscore = _mm256_set1_epi8('_'), backslash = _mm256_set1_epi8('\\');
    const __m256i n8 = _mm256_set1_epi8('n'), c8 = _mm256_set1_epi8('c'),
                  u8 = _mm256_set1_epi8('u');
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
        if ((high | hits) != 0 && !block(p, n, i, high, hits, checked, v)) return v;
    }
    return scalarTail(p, n, i, checked, v);
}
#endif

}  // namespace

SessionLineScan::Verdict SessionLineScan::scan(std::string_view line) {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
#if QUILLMETER_X86
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? scanAVX2(p, line.size()) : scanSSE2(p, line.size());
#else
    return scalarTail(p, line.size(), 0, 0, Verdict{});
#endif
}

}  // namespace quillmeter
