#include "http/ContentDecoder.h"

#include <zlib.h>

#include <array>

#include "http/HTTPText.h"

namespace quillmeter {

struct ContentDecoder::State {
    z_stream z{};
    bool started = false;  // inflateInit2 succeeded; inflateEnd is owed
    bool failed = false;
    bool betweenMembers = false;  // a gzip member (or the zlib stream) has just ended
    bool ended = false;           // at least one member has ended
    bool trailing = false;        // the bytes after the last member are being ignored
    std::array<unsigned char, blockSize> out{};

    ~State() {
        if (started) inflateEnd(&z);
    }
};

bool ContentDecoder::decodes(std::string_view coding) {
    coding = HTTPText::trimmed(coding);
    return HTTPText::equalsIgnoringCase(coding, "gzip") ||
           HTTPText::equalsIgnoringCase(coding, "x-gzip") ||
           HTTPText::equalsIgnoringCase(coding, "deflate");
}

ContentDecoder::ContentDecoder() : state_(std::make_unique<State>()) {
    // 15 + 32: the largest window, with the gzip or zlib wrapper told from the header.
    state_->started = inflateInit2(&state_->z, 15 + 32) == Z_OK;
    state_->failed = !state_->started;
}

ContentDecoder::~ContentDecoder() = default;
ContentDecoder::ContentDecoder(ContentDecoder&&) noexcept = default;
ContentDecoder& ContentDecoder::operator=(ContentDecoder&&) noexcept = default;

bool ContentDecoder::failed() const {
    return state_->failed;
}

bool ContentDecoder::feed(std::string_view piece, const Sink& sink) {
    State& s = *state_;
    if (s.failed) return false;
    z_stream& z = s.z;
    while (!piece.empty() && !s.trailing) {
        if (s.betweenMembers) {
            // RFC 1952 section 2.2: a gzip file is a series of members.
            if (inflateReset(&z) != Z_OK) return !(s.failed = true);
            s.betweenMembers = false;
        }
        // zlib takes at most uInt bytes at a time.
        const std::size_t take = std::min<std::size_t>(piece.size(), 1u << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = static_cast<uInt>(take);
        for (;;) {
            z.next_out = s.out.data();
            z.avail_out = static_cast<uInt>(s.out.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                // Bytes after a complete stream that do not start another member are
                // ignored, as gzip(1) does; anywhere else the coding is broken.
                if (s.ended) {
                    s.trailing = true;
                    return true;
                }
                return !(s.failed = true);
            }
            const std::size_t produced = s.out.size() - z.avail_out;
            if (produced > 0 &&
                !sink(std::string_view(reinterpret_cast<const char*>(s.out.data()), produced))) {
                return true;
            }
            if (rc == Z_STREAM_END) {
                s.ended = true;
                s.betweenMembers = true;
                break;
            }
            // Room left in the block: inflate has taken all the input it could and holds no
            // decoded bytes back.
            if (z.avail_out != 0) break;
        }
        piece.remove_prefix(take - z.avail_in);
    }
    return true;
}

}  // namespace quillmeter
