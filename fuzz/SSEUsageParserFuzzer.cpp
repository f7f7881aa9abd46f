// Feeds arbitrary bytes to the event-stream usage parser, cut into pieces at points the input
// chooses, and checks that the result does not depend on the cuts.
#include <cstdint>
#include <string_view>

#include "FuzzInput.h"
#include "usage/SSEUsageParser.h"

namespace quillmeter::fuzz::sse_usage_parser {

QUILLMETER_FUZZ_TARGET(SSEUsageParser) {
    const auto input = quillmeter::fuzz::cutBody(data, size, 64);
    if (!input) return 0;

    quillmeter::SSEUsageParser whole;
    whole.feed(input->body);

    quillmeter::SSEUsageParser pieces;
    for (std::size_t at = 0; at < input->body.size(); at += input->step) {
        pieces.feed(input->body.substr(at, input->step));
    }

    quillmeter::fuzz::check(whole.result() == pieces.result() &&
                            whole.current() == pieces.current());
    return 0;
}

}  // namespace quillmeter::fuzz::sse_usage_parser
