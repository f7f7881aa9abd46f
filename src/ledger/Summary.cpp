#include "ledger/Summary.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/JSON.h"
#include "usage/Record.h"

namespace quillmeter {
namespace {

template <typename Lines>
void addLines(Summary& summary, const Lines& lines, EVP_PKEY* publicKey, std::string_view appId) {
    AssertionVerifier verifier(publicKey, appId);
    for (std::string_view line : lines) {
        if (line.empty()) continue;
        summary.count(Summary::check(line, verifier));
    }
}

// --- HTTP dates ---

class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool literal(std::string_view s) {
        if (text_.substr(pos_, s.size()) != s) return false;
        pos_ += s.size();
        return true;
    }

    // 1 to `most` decimal digits.
    std::optional<int> number(size_t least, size_t most) {
        size_t start = pos_;
        int value = 0;
        while (pos_ < text_.size() && pos_ - start < most && text_[pos_] >= '0' &&
               text_[pos_] <= '9') {
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        if (pos_ - start < least) return std::nullopt;
        return value;
    }

    // The index of the name (compared without regard to ASCII case) that comes next.
    template <size_t N>
    std::optional<int> name(const std::array<std::string_view, N>& names) {
        for (size_t i = 0; i < N; ++i) {
            std::string_view candidate = names[i];
            std::string_view here = text_.substr(pos_, candidate.size());
            if (here.size() != candidate.size()) continue;
            bool same = true;
            for (size_t k = 0; k < here.size() && same; ++k) {
                same = (here[k] | 0x20) == (candidate[k] | 0x20);
            }
            if (same) {
                pos_ += candidate.size();
                return static_cast<int>(i);
            }
        }
        return std::nullopt;
    }

    bool atEnd() const { return pos_ == text_.size(); }
    std::string_view rest() const { return text_.substr(pos_); }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

constexpr std::array<std::string_view, 7> kWeekdays{"Mon", "Tue", "Wed", "Thu",
                                                    "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// The zone's offset from UTC in seconds: GMT, UTC and UT, optionally followed by an offset
// (+H, +HH, +HHMM, +HH:MM), a bare offset (+HHMM), or a US zone abbreviation.
std::optional<int> zoneOffset(std::string_view zone) {
    struct Named {
        std::string_view name;
        int hours;
    };
    static constexpr Named kNamed[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                       {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    for (const Named& n : kNamed) {
        if (zone == n.name) return n.hours * 3600;
    }
    for (std::string_view prefix : {"GMT", "UTC", "UT"}) {
        if (zone.substr(0, prefix.size()) == prefix) {
            zone.remove_prefix(prefix.size());
            if (zone.empty()) return 0;
            break;
        }
    }
    if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    int sign = zone[0] == '-' ? -1 : 1;
    Scanner s(zone.substr(1));
    auto hours = s.number(1, 2);
    if (!hours) return std::nullopt;
    int minutes = 0;
    if (!s.atEnd()) {
        s.literal(":");
        auto m = s.number(2, 2);
        if (!m || !s.atEnd()) return std::nullopt;
        minutes = *m;
    }
    if (*hours > 23 || minutes > 59) return std::nullopt;
    return sign * (*hours * 3600 + minutes * 60);
}

}  // namespace

namespace {

// Reads the canonical encoding front to back; every step answers whether the bytes go on
// exactly as the encoder writes them.
class CanonicalReader {
  public:
    explicit CanonicalReader(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }

    bool literal(std::string_view expected) {
        if (text_.substr(pos_, expected.size()) != expected) return false;
        pos_ += expected.size();
        return true;
    }

    // A count the encoder writes: 0, or digits without a leading zero, within 64 bits.
    bool count(std::int64_t& out) {
        const std::size_t start = pos_;
        std::uint64_t n = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            n = n * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
            if (++pos_ - start > 19) return false;
        }
        const std::size_t digits = pos_ - start;
        if (digits == 0 || (digits > 1 && text_[start] == '0') ||
            n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        out = static_cast<std::int64_t>(n);
        return true;
    }

    // A string of printable ASCII that needs no escape, greater than `after` (keys come
    // sorted, each once), then a colon.
    bool key(std::string& out, const std::string* after) {
        if (!literal("\"")) return false;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            const char c = text_[pos_];
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++pos_;
        }
        if (pos_ == text_.size()) return false;
        out.assign(text_.substr(start, pos_ - start));
        ++pos_;
        return (after == nullptr || *after < out) && literal(":");
    }

    bool usage(Usage& u) {
        return literal("{\"cache_creation_input_tokens\":") && count(u.cacheCreationInputTokens) &&
               literal(",\"cache_read_input_tokens\":") && count(u.cacheReadInputTokens) &&
               literal(",\"input_tokens\":") && count(u.inputTokens) &&
               literal(",\"output_tokens\":") && count(u.outputTokens) && literal("}");
    }

    bool models(History::Models& out) {
        if (!literal("{")) return false;
        if (literal("}")) return true;
        const std::string* previous = nullptr;
        do {
            std::string name;
            Usage u;
            if (!key(name, previous) || !usage(u)) return false;
            previous = &out.emplace_hint(out.end(), std::move(name), u)->first;
        } while (literal(","));
        return literal("}");
    }

    bool days(History::Days& out) {
        if (!literal("{")) return false;
        if (literal("}")) return true;
        const std::string* previous = nullptr;
        do {
            std::string day;
            History::Models m;
            if (!key(day, previous) || !History::isDay(day) || !models(m)) return false;
            previous = &out.emplace_hint(out.end(), std::move(day), std::move(m))->first;
        } while (literal(","));
        return literal("}");
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The ledger line exactly as the signer writes it: {"assertion":"…","record":"…"} with only
// printable ASCII inside the strings and no escapes but the short ones. Gives none for every
// other form (which the full JSON parser then decides), so both paths agree on what they
// accept.
std::optional<Summary::Entry> decodeCompactEntry(std::string_view line) {
    static constexpr std::string_view kOpen = R"({"assertion":")";
    static constexpr std::string_view kMiddle = R"(","record":")";
    if (line.substr(0, kOpen.size()) != kOpen || line.size() < kOpen.size() + kMiddle.size() + 2 ||
        line.substr(line.size() - 2) != "\"}") {
        return std::nullopt;
    }
    size_t pos = kOpen.size();
    size_t end = line.find('"', pos);
    if (end == std::string_view::npos) return std::nullopt;
    Summary::Entry entry;
    std::string_view assertion = line.substr(pos, end - pos);
    for (char c : assertion) {
        if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    }
    entry.assertion = assertion;
    if (line.substr(end, kMiddle.size()) != kMiddle) return std::nullopt;
    pos = end + kMiddle.size();
    const size_t last = line.size() - 2;  // the closing quotation mark
    entry.record.reserve(last - pos);
    while (pos < last) {
        char c = line[pos];
        if (c < 0x20 || c > 0x7e || c == '"') return std::nullopt;
        if (c != '\\') {
            entry.record.push_back(c);
            ++pos;
            continue;
        }
        if (pos + 1 >= last) return std::nullopt;
        switch (line[pos + 1]) {
            case '"':
                entry.record.push_back('"');
                break;
            case '\\':
                entry.record.push_back('\\');
                break;
            case '/':
                entry.record.push_back('/');
                break;
            case 'b':
                entry.record.push_back('\b');
                break;
            case 'f':
                entry.record.push_back('\f');
                break;
            case 'n':
                entry.record.push_back('\n');
                break;
            case 'r':
                entry.record.push_back('\r');
                break;
            case 't':
                entry.record.push_back('\t');
                break;
            default:
                return std::nullopt;  // \u escapes and errors: the full parser decides
        }
        pos += 2;
    }
    return entry;
}

}  // namespace

std::optional<Summary::Entry> Summary::Entry::decode(std::string_view line) {
    // Nearly every line has the signer's own compact form; reading it directly saves a full
    // JSON parse per line. Anything else goes through the strict parser.
    if (auto entry = decodeCompactEntry(line)) return entry;
    auto doc = JSON::parse(line);
    if (!doc) return std::nullopt;
    const nlohmann::json* record = JSON::member(*doc, "record");
    const nlohmann::json* assertion = JSON::member(*doc, "assertion");
    if (record == nullptr || assertion == nullptr || !record->is_string() ||
        !assertion->is_string()) {
        return std::nullopt;
    }
    return Entry{record->get<std::string>(), assertion->get<std::string>()};
}

Summary::Summary(std::span<const std::string> ledgerLines, EVP_PKEY* publicKey,
                 std::string_view appId) {
    add(ledgerLines, publicKey, appId);
}

std::optional<std::uint32_t> Summary::assertedCounter(std::string_view signedBytes,
                                                      std::string_view assertion,
                                                      EVP_PKEY* publicKey, std::string_view appId) {
    auto checked = AssertionVerifier(publicKey, appId).check(signedBytes, assertion);
    if (!checked.valid()) return std::nullopt;
    return checked.counter;
}

Summary::Checked Summary::check(std::string_view line, const AssertionVerifier& verifier) {
    Checked out;
    if (line.empty()) {
        out.verdict = Line::empty;
        return out;
    }
    auto entry = Entry::decode(line);
    if (!entry) {
        out.verdict = Line::notLedgerLine;
        return out;
    }
    auto asserted = verifier.check(entry->record, entry->assertion);
    if (!asserted.valid()) {
        out.verdict = Line::badAssertion;
        out.failure = asserted.failure;
        return out;
    }
    out.counter = asserted.counter;
    out.record = Record::decode(entry->record);
    if (!out.record) {
        out.verdict = Line::notRecord;
        return out;
    }
    // Older versions signed whatever counts a server sent, negative ones included. Such a
    // line is skipped whole, like a line that does not read as a record: the reader no
    // longer makes such records, and with only counts of 0 or more every sum can only
    // climb, so it saturates at the top of the range and never comes back down from it.
    out.verdict = out.usage().anyNegative() ? Line::negativeCount : Line::counted;
    return out;
}

Usage Summary::Checked::usage() const {
    if (!record) return {};
    return Usage{record->inputTokens, record->outputTokens, record->cacheReadInputTokens,
                 record->cacheCreationInputTokens};
}

Summary::Line Summary::count(const Checked& line) {
    if (line.verdict == Line::empty) return Line::empty;
    // Every line whose record reads was signed with its counter, counted or not.
    if (line.verdict == Line::counted || line.verdict == Line::negativeCount) {
        highestCounter = std::max(highestCounter, line.counter);
    }
    Line verdict = line.verdict;
    if (verdict == Line::counted) {
        const Record& record = *line.record;
        std::optional<std::string> day;
        if (line.counter <= lastCounter) {
            verdict = Line::counterNotAbove;
        } else if (!seen.insert(record.msgId).second) {
            verdict = Line::repeatedMessage;
        } else if (!(day = record.date ? utcDay(*record.date) : std::nullopt)) {
            verdict = Line::noDay;
        } else {
            lastCounter = line.counter;
            ++records;
            days[*day][record.model].add(line.usage());
            return Line::counted;
        }
    }
    ++skipped;
    return verdict;
}

void Summary::add(std::span<const std::string> lines, EVP_PKEY* publicKey, std::string_view appId) {
    addLines(*this, lines, publicKey, appId);
}

void Summary::add(std::span<const std::string_view> lines, EVP_PKEY* publicKey,
                  std::string_view appId) {
    addLines(*this, lines, publicKey, appId);
}

std::optional<Summary> Summary::decode(std::string_view encoded) {
    auto doc = JSON::parse(encoded);
    if (!doc || !doc->is_object()) return std::nullopt;
    const nlohmann::json* v = JSON::member(*doc, "v");
    const nlohmann::json* records = JSON::member(*doc, "records");
    const nlohmann::json* skipped = JSON::member(*doc, "skipped");
    const nlohmann::json* days = JSON::member(*doc, "days");
    if (v == nullptr || records == nullptr || skipped == nullptr || days == nullptr) {
        return std::nullopt;
    }
    Summary out;
    auto version = JSON::int64(*v);
    auto recordCount = JSON::int64(*records);
    auto skippedCount = JSON::int64(*skipped);
    auto dayTable = History::daysFromJSON(*days);
    // Counting never makes negative counts; a summary with them would subtract from a report.
    if (!version || !recordCount || !skippedCount || !dayTable || *recordCount < 0 ||
        *skippedCount < 0) {
        return std::nullopt;
    }
    out.v = *version;
    out.records = *recordCount;
    out.skipped = *skippedCount;
    out.days = std::move(*dayTable);
    if (const nlohmann::json* history = JSON::member(*doc, "history")) {
        out.history = History::fromJSON(*history);
        if (!out.history) return std::nullopt;
    }
    return out;
}

std::optional<Summary> Summary::decodeCanonical(std::string_view encoded) {
    CanonicalReader r(encoded);
    Summary out;
    if (!r.literal("{\"days\":") || !r.days(out.days)) return std::nullopt;
    if (r.literal(",\"history\":{\"days\":")) {
        History h;
        if (!r.days(h.days) || !r.literal(",\"undated\":") || !r.models(h.undated) ||
            !r.literal("}")) {
            return std::nullopt;
        }
        out.history = std::move(h);
    }
    if (!r.literal(",\"records\":") || !r.count(out.records) || !r.literal(",\"skipped\":") ||
        !r.count(out.skipped) || !r.literal(",\"v\":") || !r.count(out.v) || !r.literal("}") ||
        !r.atEnd()) {
        return std::nullopt;
    }
    return out;
}

Result<std::string> Summary::encoded() const {
    nlohmann::json doc = {
        {"days", History::daysToJSON(days)},
        {"records", records},
        {"skipped", skipped},
        {"v", v},
    };
    if (history) doc["history"] = history->toJSON();
    return JSON::compact(doc);
}

std::optional<std::string> Summary::utcDay(std::string_view date) {
    Scanner s(date);
    if (!s.name(kWeekdays) || !s.literal(", ")) return std::nullopt;
    auto day = s.number(1, 2);
    if (!day || !s.literal(" ")) return std::nullopt;
    auto month = s.name(kMonths);
    if (!month || !s.literal(" ")) return std::nullopt;
    auto year = s.number(4, 4);
    if (!year || !s.literal(" ")) return std::nullopt;
    auto hour = s.number(1, 2);
    if (!hour || !s.literal(":")) return std::nullopt;
    auto minute = s.number(1, 2);
    if (!minute || !s.literal(":")) return std::nullopt;
    auto second = s.number(1, 2);
    if (!second || !s.literal(" ")) return std::nullopt;
    auto offset = zoneOffset(s.rest());
    if (!offset) return std::nullopt;

    int m = *month + 1;
    if (*day < 1 || *day > daysInMonth(*year, m) || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    std::int64_t seconds =
        daysFromCivil(*year, m, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - *offset;
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t y = 0;
    int mm = 0;
    int dd = 0;
    civilFromDays(days, y, mm, dd);
    char out[32];
    std::snprintf(out, sizeof out, "%04lld-%02d-%02d", static_cast<long long>(y), mm, dd);
    return std::string(out);
}

}  // namespace quillmeter
