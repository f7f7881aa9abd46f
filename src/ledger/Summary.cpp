#include "ledger/Summary.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "ledger/CBOR.h"
#include "platform/Crypto.h"
#include "platform/JSON.h"
#include "platform/OpenSSLPointers.h"
#include "usage/Record.h"

namespace quillmeter {
namespace {

struct Verified {
    Record record;
    std::uint32_t counter = 0;
};

// Checks ledger lines against one public key and app identifier. The OpenSSL verification
// context is prepared once, so each line costs the signature check itself and little more.
class Verifier {
  public:
    Verifier(EVP_PKEY* key, std::string_view appId) : appIdHash_(Crypto::sha256Bytes(appId)) {
        if (key == nullptr) return;
        ctx_.reset(EVP_PKEY_CTX_new(key, nullptr));
        if (!ctx_ || EVP_PKEY_verify_init(ctx_.get()) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx_.get(), EVP_sha256()) != 1) {
            ctx_.reset();
            ERR_clear_error();
        }
    }

    std::optional<Verified> verify(std::string_view line) const {
        auto entry = Summary::Entry::decode(line);
        if (!entry) return std::nullopt;
        auto counter = verifySigned(entry->record, entry->assertion);
        if (!counter) return std::nullopt;
        auto record = Record::decode(entry->record);
        if (!record) return std::nullopt;
        return Verified{std::move(*record), *counter};
    }

    // The counter of `assertionText` when it is a valid assertion over `signedBytes`.
    std::optional<std::uint32_t> verifySigned(std::string_view signedBytes,
                                              std::string_view assertionText) const {
        if (!ctx_) return std::nullopt;
        auto assertion = Crypto::fromBase64(assertionText);
        if (!assertion) return std::nullopt;
        auto object = CBOR::decode(*assertion);
        if (!object || object->map() == nullptr) return std::nullopt;
        const CBOR* authMember = (*object)["authenticatorData"];
        const std::string* authData = authMember != nullptr ? authMember->bytes() : nullptr;
        if (authData == nullptr || authData->size() < 37) return std::nullopt;
        const CBOR* sigMember = (*object)["signature"];
        const std::string* signature = sigMember != nullptr ? sigMember->bytes() : nullptr;
        if (signature == nullptr || !isDERSignature(*signature)) return std::nullopt;
        if (std::string_view(*authData).substr(0, 32) != appIdHash_) return std::nullopt;

        // The signed message is the 32-byte nonce SHA-256(authenticatorData ‖ clientDataHash);
        // ECDSA with SHA-256 hashes it once more.
        Crypto::Digest clientDataHash{};
        Crypto::Digest nonce{};
        Crypto::Digest digest{};
        if (!hash({signedBytes}, clientDataHash) ||
            !hash({*authData, view(clientDataHash)}, nonce) || !hash({view(nonce)}, digest)) {
            return std::nullopt;
        }
        int ok =
            EVP_PKEY_verify(ctx_.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                            signature->size(), digest.data(), digest.size());
        if (ok != 1) {
            ERR_clear_error();
            return std::nullopt;
        }

        std::uint32_t counter = 0;
        for (int i = 33; i < 37; ++i) {
            counter =
                (counter << 8) | static_cast<std::uint8_t>((*authData)[static_cast<size_t>(i)]);
        }
        return counter;
    }

  private:
    // An ASN.1 SEQUENCE of the two INTEGERs r and s, in DER, and nothing after it.
    static bool isDERSignature(std::string_view der) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
        if (!sig) {
            ERR_clear_error();
            return false;
        }
        return p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    }

    static std::string_view view(const Crypto::Digest& d) {
        return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
    }

    // SHA-256 of the concatenated parts, with the digest fetched once and its context reused
    // (OpenSSL's one-shot call fetches the algorithm anew each time).
    bool hash(std::initializer_list<std::string_view> parts, Crypto::Digest& out) const {
        if (!md_ || !mdCtx_ || EVP_DigestInit_ex2(mdCtx_.get(), md_.get(), nullptr) != 1) {
            return false;
        }
        for (std::string_view part : parts) {
            if (EVP_DigestUpdate(mdCtx_.get(), part.data(), part.size()) != 1) return false;
        }
        return EVP_DigestFinal_ex(mdCtx_.get(), out.data(), nullptr) == 1;
    }

    std::string appIdHash_;
    PKeyCtxPtr ctx_;
    MDPtr md_{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    MDCtxPtr mdCtx_{EVP_MD_CTX_new()};
};

template <typename Lines>
void addLines(Summary& summary, const Lines& lines, EVP_PKEY* publicKey, std::string_view appId) {
    Verifier verifier(publicKey, appId);
    for (std::string_view line : lines) {
        if (line.empty()) continue;
        auto verified = verifier.verify(line);
        if (verified) summary.highestCounter = std::max(summary.highestCounter, verified->counter);
        if (!verified || verified->counter <= summary.lastCounter) {
            ++summary.skipped;
            continue;
        }
        const Record& record = verified->record;
        const Usage usage{record.inputTokens, record.outputTokens, record.cacheReadInputTokens,
                          record.cacheCreationInputTokens};
        // Older versions signed whatever counts a server sent, negative ones included. Such a
        // line is skipped whole, like a line that does not read as a record: the reader no
        // longer makes such records, and with only counts of 0 or more every sum can only
        // climb, so it saturates at the top of the range and never comes back down from it.
        if (usage.anyNegative()) {
            ++summary.skipped;
            continue;
        }
        if (!summary.seen.insert(record.msgId).second) {
            ++summary.skipped;
            continue;
        }
        std::optional<std::string> day = record.date ? Summary::utcDay(*record.date) : std::nullopt;
        if (!day) {
            ++summary.skipped;
            continue;
        }
        summary.lastCounter = verified->counter;
        ++summary.records;
        summary.days[*day][record.model].add(usage);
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
    return Verifier(publicKey, appId).verifySigned(signedBytes, assertion);
}

void Summary::add(std::span<const std::string> lines, EVP_PKEY* publicKey, std::string_view appId) {
    addLines(*this, lines, publicKey, appId);
}

void Summary::add(std::span<const std::string_view> lines, EVP_PKEY* publicKey,
                  std::string_view appId) {
    addLines(*this, lines, publicKey, appId);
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
