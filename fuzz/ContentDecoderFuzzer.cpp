// Feeds arbitrary bytes to the content decoder, once whole and once cut into pieces at points
// the input chooses, and checks that every block handed on is within the bound, that the cuts
// change neither whether the coding is found broken nor, when it is sound, the decoded bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/ContentDecoder.h"

namespace {

struct Outcome {
    std::string decoded;
    bool failed = false;
};

void check(bool ok) {
    if (!ok) std::abort();
}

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece length; the rest is the body.
    const std::size_t step = static_cast<std::size_t>(data[0] % 32) + 1;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome whole = run(body, body.size() + 1);
    const Outcome pieces = run(body, step);
    check(whole.failed == pieces.failed);
    if (!whole.failed) check(whole.decoded == pieces.decoded);
    return 0;
}
