// Feeds arbitrary bytes to the summary as ledger lines (split at line feeds, as the signer
// reads the ledger) and as an HTTP date; must never throw or crash, and every non-empty line
// must either count or be skipped. Each line's two members must read the same as through the
// strict JSON parser.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "ledger/Summary.h"
#include "platform/Crypto.h"
#include "platform/JSON.h"

namespace quillmeter::fuzz::ledger_line {

namespace {

// The public point of the key that signed the seeds, so valid lines reach every check.
constexpr char kPointHex[] =
    "047b6d804bfdda7850eb41ed2c4fdd1213c9c205ba591aee7190d6446fdfa8c694885313831bf8f926dbd8fe9522"
    "cabf6e2b8c1336b2e9e9aeee5ac00224d62fe7";
constexpr char kAppId[] = "QUILLMETER.org.quillmeter.Quillmeter";

EVP_PKEY* publicKey() {
    static quillmeter::PKey key = [] {
        std::string point;
        for (size_t i = 0; i + 1 < sizeof kPointHex - 1; i += 2) {
            point.push_back(
                static_cast<char>(std::stoi(std::string(kPointHex + i, 2), nullptr, 16)));
        }
        auto k = quillmeter::Crypto::p256FromPoint(point);
        if (!k) std::abort();
        return std::move(*k);
    }();
    return key.get();
}

// The line's two members as the strict JSON parser reads them, to check the summary's direct
// reading of the compact form against.
std::optional<quillmeter::Summary::Entry> reference(std::string_view line) {
    auto doc = quillmeter::JSON::parse(line);
    if (!doc) return std::nullopt;
    const auto* record = quillmeter::JSON::member(*doc, "record");
    const auto* assertion = quillmeter::JSON::member(*doc, "assertion");
    if (record == nullptr || assertion == nullptr || !record->is_string() ||
        !assertion->is_string()) {
        return std::nullopt;
    }
    return quillmeter::Summary::Entry{record->get<std::string>(), assertion->get<std::string>()};
}

}  // namespace

QUILLMETER_FUZZ_TARGET(LedgerLine) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    std::int64_t nonEmpty = 0;
    size_t start = 0;
    while (start <= bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        lines.push_back(bytes.substr(start, end - start));
        if (end > start) ++nonEmpty;
        auto entry = quillmeter::Summary::Entry::decode(lines.back());
        auto expected = reference(lines.back());
        if (entry.has_value() != expected.has_value()) std::abort();
        if (entry &&
            (entry->record != expected->record || entry->assertion != expected->assertion)) {
            std::abort();
        }
        start = end + 1;
    }
    quillmeter::Summary summary;
    summary.add(lines, publicKey(), kAppId);
    if (summary.records + summary.skipped != nonEmpty) std::abort();
    if (!summary.encoded().ok()) std::abort();
    (void)quillmeter::Summary::utcDay(bytes);
    return 0;
}

}  // namespace quillmeter::fuzz::ledger_line
