// Feeds arbitrary bytes to the event-stream usage parser, cut into pieces at points the input
// chooses, and checks that the result does not depend on the cuts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usage/SSEUsageParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece length; the rest is the body.
    std::size_t step = static_cast<std::size_t>(data[0] % 64) + 1;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    quillmeter::SSEUsageParser whole;
    whole.feed(body);

    quillmeter::SSEUsageParser pieces;
    for (std::size_t at = 0; at < body.size(); at += step) pieces.feed(body.substr(at, step));

    if (whole.result() != pieces.result() || whole.current() != pieces.current()) std::abort();
    return 0;
}
