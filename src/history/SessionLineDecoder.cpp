#include "history/SessionLineDecoder.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/UTF8.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmeter {
namespace {

// Where a value lands: one of the members the scanner reads, or nowhere.
enum class Slot : std::uint8_t {
    None,
    Timestamp,
    Type,
    Payload,
    PayloadType,
    Model,
    Info,
    Total,
    Input,
    Cached,
    CacheWrite,
    Output,
};

// The objects whose members are read; every other container is only checked.
enum class Kind : std::uint8_t { Other, Root, Payload, Info, Total };

enum class State : std::uint8_t { Absent, Value, Wrong };

struct Text {
    State state = State::Absent;
    std::string value;
};

struct Count {
    State state = State::Absent;
    std::int64_t value = 0;
};

// The members found so far. A member that occurs again replaces the earlier one with all it
// contained, as in a decoded document where the last duplicate wins.
struct Found {
    Text timestamp, type;
    State payload = State::Absent;
    Text payloadType, model;
    State info = State::Absent;
    State total = State::Absent;
    Count input, cached, cacheWrite, output;

    void clear(Slot slot) {
        switch (slot) {
            case Slot::None:
                break;
            case Slot::Timestamp:
                timestamp = {};
                break;
            case Slot::Type:
                type = {};
                break;
            case Slot::Payload:
                payload = State::Absent;
                payloadType = {};
                model = {};
                clear(Slot::Info);
                break;
            case Slot::PayloadType:
                payloadType = {};
                break;
            case Slot::Model:
                model = {};
                break;
            case Slot::Info:
                info = State::Absent;
                clear(Slot::Total);
                break;
            case Slot::Total:
                total = State::Absent;
                input = cached = cacheWrite = output = {};
                break;
            case Slot::Input:
                input = {};
                break;
            case Slot::Cached:
                cached = {};
                break;
            case Slot::CacheWrite:
                cacheWrite = {};
                break;
            case Slot::Output:
                output = {};
                break;
        }
    }

    Text* text(Slot slot) {
        switch (slot) {
            case Slot::Timestamp:
                return &timestamp;
            case Slot::Type:
                return &type;
            case Slot::PayloadType:
                return &payloadType;
            case Slot::Model:
                return &model;
            default:
                return nullptr;
        }
    }

    Count* count(Slot slot) {
        switch (slot) {
            case Slot::Input:
                return &input;
            case Slot::Cached:
                return &cached;
            case Slot::CacheWrite:
                return &cacheWrite;
            case Slot::Output:
                return &output;
            default:
                return nullptr;
        }
    }

    State* object(Slot slot) {
        switch (slot) {
            case Slot::Payload:
                return &payload;
            case Slot::Info:
                return &info;
            case Slot::Total:
                return &total;
            default:
                return nullptr;
        }
    }

    // A value that is neither null nor of the slot's type.
    void wrong(Slot slot) {
        if (Text* t = text(slot)) t->state = State::Wrong;
        if (Count* c = count(slot)) c->state = State::Wrong;
        if (State* o = object(slot)) *o = State::Wrong;
    }
};

Slot slotOf(Kind kind, std::string_view key) {
    switch (kind) {
        case Kind::Root:
            if (key == "timestamp") return Slot::Timestamp;
            if (key == "type") return Slot::Type;
            if (key == "payload") return Slot::Payload;
            return Slot::None;
        case Kind::Payload:
            if (key == "type") return Slot::PayloadType;
            if (key == "model") return Slot::Model;
            if (key == "info") return Slot::Info;
            return Slot::None;
        case Kind::Info:
            return key == "total_token_usage" ? Slot::Total : Slot::None;
        case Kind::Total:
            if (key == "input_tokens") return Slot::Input;
            if (key == "cached_input_tokens") return Slot::Cached;
            if (key == "cache_write_input_tokens") return Slot::CacheWrite;
            if (key == "output_tokens") return Slot::Output;
            return Slot::None;
        case Kind::Other:
            return Slot::None;
    }
    return Slot::None;
}

Kind kindOf(Slot slot) {
    switch (slot) {
        case Slot::Payload:
            return Kind::Payload;
        case Slot::Info:
            return Kind::Info;
        case Slot::Total:
            return Kind::Total;
        default:
            return Kind::Other;
    }
}

void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Reader {
  public:
    explicit Reader(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

    bool atEnd() const { return p_ == end_; }
    bool peek(unsigned char c) const { return p_ < end_ && *p_ == c; }
    unsigned char current() const { return *p_; }
    void skip() { ++p_; }

    // RFC 8259 section 2: space, tab, line feed, carriage return.
    void whitespace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    void byteOrderMark() {
        if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
        for (char c : word) {
            if (*p_++ != static_cast<unsigned char>(c)) return false;
        }
        return true;
    }

    // A string after its opening quote (RFC 8259 section 7), up to and including the closing
    // quote; decoded into `out` unless it is null. Refuses control characters, bad escapes,
    // unpaired surrogates and ill-formed UTF-8.
    bool string(std::string* out) {
        for (;;) {
            const unsigned char* run = p_;
            plain();
            if (out != nullptr)
                out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return false;
            unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            const unsigned char* start = p_;
            if (!sequence()) return false;
            if (out != nullptr)
                out->append(reinterpret_cast<const char*>(start),
                            static_cast<std::size_t>(p_ - start));
        }
    }

    // A number (RFC 8259 section 6). `integer` is set when it is written without fraction
    // or exponent and fits a signed 64-bit integer; other numbers are valid but not counts.
    // A number too large for a double is refused, as the general JSON reader refuses it.
    bool number(std::optional<std::int64_t>* integer) {
        const unsigned char* start = p_;
        bool negative = peek('-');
        if (negative) ++p_;
        if (p_ == end_) return false;
        const unsigned char* digits = p_;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        const unsigned char* digitsEnd = p_;
        bool whole = true;
        if (peek('.')) {
            whole = false;
            ++p_;
            if (!moreDigits()) return false;
        }
        bool exponent = peek('e') || peek('E');
        if (exponent) {
            whole = false;
            ++p_;
            if (peek('+') || peek('-')) ++p_;
            if (!moreDigits()) return false;
        }
        // Without an exponent, up to 308 digits before any fraction stay below 1e308.
        if ((exponent || digitsEnd - digits > 308) && !finite(start)) return false;
        if (integer == nullptr || !whole) return true;
        std::uint64_t magnitude = 0;
        for (const unsigned char* d = digits; d < digitsEnd; ++d) {
            if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(*d - '0'),
                                       &magnitude)) {
                return true;  // beyond any 64-bit integer: not a count
            }
        }
        constexpr std::uint64_t kMaxPositive = 0x7FFFFFFFFFFFFFFFull;
        if (!negative && magnitude <= kMaxPositive) {
            *integer = static_cast<std::int64_t>(magnitude);
        } else if (negative && magnitude <= kMaxPositive + 1) {
            *integer =
                magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        }
        return true;
    }

  private:
    // Whether the number from `start` to here is within the range of a double, read as the
    // general JSON reader reads it (strtod, whatever the process's locale).
    bool finite(const unsigned char* start) const {
        static const locale_t c = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
        std::string token(reinterpret_cast<const char*>(start),
                          static_cast<std::size_t>(p_ - start));
        return std::isfinite(::strtod_l(token.c_str(), nullptr, c));
    }

    // Moves past the characters of a string that stand for themselves: printable ASCII other
    // than quote and backslash. Sixteen at a time where the processor allows.
    void plain() {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        const __m128i limit = _mm_set1_epi8(0x20);
        while (end_ - p_ >= 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            // A signed compare: bytes of 0x80 and above are negative, so they stop the run too.
            __m128i stop =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                             _mm_cmpgt_epi8(limit, x));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
            if (mask != 0) {
                p_ += __builtin_ctz(mask);
                return;
            }
            p_ += 16;
        }
#endif
        while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
    }

    bool moreDigits() {
        const unsigned char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ > start;
    }

    bool hex4(std::uint32_t& unit) {
        if (end_ - p_ < 4) return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hexValue(p_[i]);
            if (h < 0) return false;
            unit = unit * 16 + static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        return true;
    }

    // After a backslash.
    bool escape(std::string* out) {
        ++p_;
        if (p_ == end_) return false;
        unsigned char c = *p_++;
        char decoded;
        switch (c) {
            case '"':
                decoded = '"';
                break;
            case '\\':
                decoded = '\\';
                break;
            case '/':
                decoded = '/';
                break;
            case 'b':
                decoded = '\b';
                break;
            case 'f':
                decoded = '\f';
                break;
            case 'n':
                decoded = '\n';
                break;
            case 'r':
                decoded = '\r';
                break;
            case 't':
                decoded = '\t';
                break;
            case 'u': {
                std::uint32_t unit;
                if (!hex4(unit)) return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    std::uint32_t low;
                    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out != nullptr) appendUTF8(*out, unit);
                return true;
            }
            default:
                return false;
        }
        if (out != nullptr) out->push_back(decoded);
        return true;
    }

    // One well-formed multi-byte UTF-8 sequence (Unicode table 3-7).
    bool sequence() {
        std::size_t length = UTF8::sequenceLength(p_, static_cast<std::size_t>(end_ - p_));
        p_ += length;
        return length != 0;
    }

    const unsigned char* p_;
    const unsigned char* end_;
};

struct Frame {
    Kind kind;
    bool array;
};

// Checks the whole text and fills `found`; false when the text is not one JSON object.
bool parse(std::string_view text, Found& found) {
    Reader r(text);
    r.byteOrderMark();
    r.whitespace();
    if (!r.peek('{')) return false;  // valid or not, only an object can be a line

    // Room for the nesting of a usual line and its longest member names, so that a line
    // costs one allocation for each rather than one for every growth.
    std::vector<Frame> stack;
    stack.reserve(16);
    std::string key;
    key.reserve(32);
    Slot slot = Slot::None;
    bool rootSeen = false;
    for (;;) {
        // A value for `slot`.
        r.whitespace();
        if (r.atEnd()) return false;
        unsigned char c = r.current();
        if (c == '{' || c == '[') {
            r.skip();
            Kind kind = Kind::Other;
            if (!rootSeen) {
                kind = Kind::Root;
                rootSeen = true;
            } else if (c == '{' && found.object(slot) != nullptr) {
                *found.object(slot) = State::Value;
                kind = kindOf(slot);
            } else {
                found.wrong(slot);
            }
            stack.push_back(Frame{kind, c == '['});
            r.whitespace();
            if (r.peek(c == '{' ? '}' : ']')) {
                r.skip();
                stack.pop_back();
            } else if (c == '[') {
                slot = Slot::None;
                continue;  // the first element
            } else {
                goto member;
            }
        } else if (c == '"') {
            r.skip();
            Text* t = found.text(slot);
            if (t != nullptr) t->value.clear();
            if (!r.string(t != nullptr ? &t->value : nullptr)) return false;
            if (t != nullptr) {
                t->state = State::Value;
            } else {
                found.wrong(slot);
            }
        } else if (c == 't' || c == 'f') {
            if (!r.literal(c == 't' ? "true" : "false")) return false;
            found.wrong(slot);
        } else if (c == 'n') {
            if (!r.literal("null")) return false;  // null: the slot stays absent
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            Count* n = found.count(slot);
            std::optional<std::int64_t> integer;
            if (!r.number(n != nullptr ? &integer : nullptr)) return false;
            if (n != nullptr && integer) {
                n->state = State::Value;
                n->value = *integer;
            } else {
                found.wrong(slot);
            }
        } else {
            return false;
        }

        // After a value: more members or elements, the end of containers, or the end of text.
        for (;;) {
            r.whitespace();
            if (stack.empty()) return r.atEnd();
            const Frame& top = stack.back();
            if (r.peek(',')) {
                r.skip();
                if (top.array) {
                    slot = Slot::None;
                    break;  // the next element
                }
                r.whitespace();
                goto member;
            }
            if (r.peek(top.array ? ']' : '}')) {
                r.skip();
                stack.pop_back();
                continue;
            }
            return false;
        }
        continue;

    member:
        // A member name and its colon; then its value.
        if (!r.peek('"')) return false;
        r.skip();
        {
            Kind kind = stack.back().kind;
            key.clear();
            if (!r.string(kind == Kind::Other ? nullptr : &key)) return false;
            slot = slotOf(kind, key);
            found.clear(slot);
        }
        r.whitespace();
        if (!r.peek(':')) return false;
        r.skip();
    }
}

}  // namespace

std::optional<CodexHistoryScanner::Line> SessionLineDecoder::decode(std::string_view text) {
    Found f;
    if (!parse(text, f)) return std::nullopt;
    CodexHistoryScanner::Line line;
    auto take = [](Text& t, std::optional<std::string>& out) {
        if (t.state == State::Wrong) return false;
        if (t.state == State::Value) out = std::move(t.value);
        return true;
    };
    if (!take(f.timestamp, line.timestamp) || !take(f.type, line.type)) return std::nullopt;
    if (f.payload == State::Wrong) return std::nullopt;
    if (f.payload == State::Absent) return line;
    if (!take(f.payloadType, line.payloadType) || !take(f.model, line.model)) return std::nullopt;
    if (f.info == State::Wrong) return std::nullopt;
    if (f.info == State::Absent) return line;
    if (f.total == State::Wrong) return std::nullopt;
    if (f.total == State::Absent) return line;
    for (const Count* c : {&f.input, &f.cached, &f.cacheWrite, &f.output}) {
        if (c->state == State::Wrong) return std::nullopt;
    }
    if (f.input.state != State::Value || f.output.state != State::Value) return std::nullopt;
    CodexHistoryScanner::Total total;
    total.inputTokens = f.input.value;
    total.outputTokens = f.output.value;
    if (f.cached.state == State::Value) total.cachedInputTokens = f.cached.value;
    if (f.cacheWrite.state == State::Value) total.cacheWriteInputTokens = f.cacheWrite.value;
    line.total = total;
    return line;
}

}  // namespace quillmeter
