// Feeds arbitrary bytes to the direct reader of the canonical summary encoding and checks it
// against the general one: whatever the direct reader accepts must decode to the same
// summary through JSON and encode back to exactly the bytes given.
#include <cstdint>
#include <string_view>

#include "FuzzInput.h"
#include "ledger/Summary.h"

namespace quillmeter::fuzz::summary_encoding {

QUILLMETER_FUZZ_TARGET(SummaryEncoding) {
    using quillmeter::fuzz::check;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto direct = quillmeter::Summary::decodeCanonical(bytes);
    if (!direct) return 0;
    auto general = quillmeter::Summary::decode(bytes);
    check(general.has_value());
    check(general->v == direct->v && general->records == direct->records &&
          general->skipped == direct->skipped && general->days == direct->days &&
          general->history == direct->history);
    auto encoded = direct->encoded();
    check(encoded.ok() && *encoded == bytes);
    return 0;
}

}  // namespace quillmeter::fuzz::summary_encoding
