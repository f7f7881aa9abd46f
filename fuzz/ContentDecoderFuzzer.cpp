// Feeds arbitrary bytes to the content decoder, once whole and once cut into pieces at points
// the input chooses, and checks that every block handed on is within the bound, that the cuts
// change neither whether the coding is found broken nor, when it is sound, the decoded bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "http/ContentDecoder.h"

namespace quillmeter::fuzz::content_decoder {

namespace {

using quillmeter::fuzz::check;

struct Outcome {
    std::string decoded;
    bool failed = false;
};

Outcome run(std::string_view body, std::size_t step) {
    quillmeter::ContentDecoder decoder;
    Outcome out;
    for (std::size_t at = 0; at < body.size(); at += step) {
        const bool sound = decoder.feed(body.substr(at, step), [&](std::string_view block) {
            check(!block.empty() && block.size() <= quillmeter::ContentDecoder::blockSize);
            out.decoded.append(block);
            return true;
        });
        check(sound == !decoder.failed());
    }
    out.failed = decoder.failed();
    return out;
}

}  // namespace

QUILLMETER_FUZZ_TARGET(ContentDecoder) {
    const auto input = quillmeter::fuzz::cutBody(data, size, 32);
    if (!input) return 0;
    const Outcome whole = run(input->body, input->body.size() + 1);
    const Outcome pieces = run(input->body, input->step);
    check(whole.failed == pieces.failed);
    if (!whole.failed) check(whole.decoded == pieces.decoded);
    return 0;
}

}  // namespace quillmeter::fuzz::content_decoder
