// Decodes arbitrary bytes as a complete response body; must never throw or crash, and a
// usage it finds must come from a JSON object.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FuzzInput.h"
#include "usage/MessageUsage.h"
#include "usage/Record.h"

namespace quillmeter::fuzz::message_usage {

QUILLMETER_FUZZ_TARGET(MessageUsage) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto usage = quillmeter::MessageUsage::fromJSON(body);
    if (usage) {
        // Anything read from valid JSON is valid UTF-8, so its record encodes and decodes back.
        quillmeter::Record record(*usage, std::nullopt, std::nullopt);
        auto bytes = record.encoded();
        if (!bytes.ok()) std::abort();
        auto back = quillmeter::Record::decode(*bytes);
        if (!back || *back != record) std::abort();
    }
    (void)quillmeter::Record::decode(body);
    return 0;
}

}  // namespace quillmeter::fuzz::message_usage
