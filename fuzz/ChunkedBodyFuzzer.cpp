// Feeds arbitrary bytes to the chunked body decoder, once whole and once cut into pieces at
// points the input chooses, and checks that no byte is lost or invented: each call's `raw`
// followed by its `rest` is its input, the payload lies within `raw`, and the cuts change
// neither the payload, nor where the body ends, nor whether it fails.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "http/ChunkedBody.h"

namespace quillmeter::fuzz::chunked_body {

namespace {

using quillmeter::fuzz::check;

struct Outcome {
    std::size_t raw = 0;
    std::string decoded;
    bool done = false;
    bool failed = false;
};

Outcome run(std::string_view body, std::size_t step) {
    quillmeter::ChunkedBody decoder;
    Outcome out;
    for (std::size_t at = 0; at < body.size(); at += step) {
        const std::string_view piece = body.substr(at, step);
        const auto c = decoder.consume(piece, [&](std::string_view data) {
            check(data.data() >= piece.data() &&
                  data.data() + data.size() <= piece.data() + piece.size());
            out.decoded.append(data);
        });
        check(c.raw.data() == piece.data() && c.raw.size() + c.rest.size() == piece.size() &&
              c.rest.data() == piece.data() + c.raw.size());
        check(c.rest.empty() || decoder.done() || decoder.failed());
        out.raw += c.raw.size();
    }
    out.done = decoder.done();
    out.failed = decoder.failed();
    check(out.decoded.size() <= out.raw);
    return out;
}

}  // namespace

QUILLMETER_FUZZ_TARGET(ChunkedBody) {
    const auto input = quillmeter::fuzz::cutBody(data, size, 32);
    if (!input) return 0;
    const Outcome whole = run(input->body, input->body.size() + 1);
    const Outcome pieces = run(input->body, input->step);
    check(whole.raw == pieces.raw && whole.decoded == pieces.decoded && whole.done == pieces.done &&
          whole.failed == pieces.failed);
    return 0;
}

}  // namespace quillmeter::fuzz::chunked_body
