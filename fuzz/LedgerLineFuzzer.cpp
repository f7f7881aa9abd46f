// Feeds arbitrary bytes to the summary as ledger lines (split at line feeds, as the signer
// reads the ledger) and as an HTTP date; must never throw or crash, and every non-empty line
// must either count or be skipped.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/Summary.h"
#include "platform/Crypto.h"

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
            point.push_back(static_cast<char>(std::stoi(std::string(kPointHex + i, 2), nullptr, 16)));
        }
        auto k = quillmeter::Crypto::p256FromPoint(point);
        if (!k) std::abort();
        return std::move(*k);
    }();
    return key.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    std::int64_t nonEmpty = 0;
    size_t start = 0;
    while (start <= bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        lines.push_back(bytes.substr(start, end - start));
        if (end > start) ++nonEmpty;
        start = end + 1;
    }
    quillmeter::Summary summary;
    summary.add(lines, publicKey(), kAppId);
    if (summary.records + summary.skipped != nonEmpty) std::abort();
    if (!summary.encoded().ok()) std::abort();
    (void)quillmeter::Summary::utcDay(bytes);
    return 0;
}
