#include "http/ChunkedBody.h"

#include <cstring>

#include "http/HTTPText.h"

namespace quillmeter {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The two lines every chunk has, in their usual form and whole at the front of `input`: a
// bare size line in the size phase, or the empty line after a chunk's data. Returns the bytes
// taken and sets `phase` as the general path would; 0 when `input` does not begin with one,
// for the general path to handle.
std::size_t usualLine(ChunkedBody::Phase& phase, std::string_view input) {
    using Phase = ChunkedBody::Phase;
    if (phase.kind == Phase::dataEnd && input.size() >= 2 && input[0] == '\r' && input[1] == '\n') {
        phase = Phase{Phase::size, 0};
        return 2;
    }
    if (phase.kind == Phase::size) {
        std::int64_t value = 0;
        std::size_t i = 0;
        for (int digit;
             i < input.size() && i < ChunkedBody::kLongestSize && (digit = hexValue(input[i])) >= 0;
             ++i) {
            value = value * 16 + digit;
        }
        if (i > 0 && i + 1 < input.size() && input[i] == '\r' && input[i + 1] == '\n') {
            phase = value == 0 ? Phase{Phase::trailer, 0} : Phase{Phase::data, value};
            return i + 2;
        }
    }
    return 0;
}

// The position of the "\n" of the first "\r\n" within the first `window` bytes of `input`,
// or npos. `before` is the byte held from an earlier piece just before `input` ('\0' for
// none), since the "\r" may be that byte.
std::size_t lineEnd(std::string_view input, std::size_t window, char before) {
    std::size_t from = 0;
    while (from < window) {
        const void* hit = std::memchr(input.data() + from, '\n', window - from);
        if (hit == nullptr) break;
        const std::size_t at =
            static_cast<std::size_t>(static_cast<const char*>(hit) - input.data());
        if ((at > 0 ? input[at - 1] : before) == '\r') return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

}  // namespace

ChunkedBody::Decoded ChunkedBody::consume(std::string_view input) {
    std::string decoded;
    Consumed c = consume(input, [&](std::string_view data) { decoded.append(data); });
    return Decoded{c.raw, std::move(decoded), c.rest};
}

std::size_t ChunkedBody::line(std::string_view input) {
    if (line_.empty()) {
        if (const std::size_t taken = usualLine(phase_, input)) return taken;
    }

    // line_ never holds more than kLongestLine bytes, so at most `room` more may join it.
    const std::size_t room = kLongestLine - line_.size();
    const std::size_t end =
        lineEnd(input, std::min(input.size(), room), line_.empty() ? '\0' : line_.back());
    if (end == std::string_view::npos) {
        if (input.size() > room) {
            // The byte after the window makes the line too long; it is the last one taken.
            failed_ = true;
            line_.clear();
            return room + 1;
        }
        line_.append(input);
        return input.size();
    }

    std::string_view whole = input.substr(0, end + 1);
    if (!line_.empty()) {
        line_.append(whole);
        whole = line_;
    }
    handle(whole.substr(0, whole.size() - 2));
    line_.clear();
    return end + 1;
}

void ChunkedBody::handle(std::string_view text) {
    switch (phase_.kind) {
        case Phase::size: {
            // chunk-size [ chunk-ext ]: everything from the first ";" on is an extension.
            const std::string_view field = HTTPText::trimmed(text.substr(0, text.find(';')));
            if (field.empty() || field.size() > kLongestSize) {
                failed_ = true;
                return;
            }
            std::int64_t value = 0;
            for (char c : field) {
                const int digit = hexValue(c);
                if (digit < 0) {
                    failed_ = true;
                    return;
                }
                value = value * 16 + digit;  // 15 digits stay below 2^60
            }
            phase_ = value == 0 ? Phase{Phase::trailer, 0} : Phase{Phase::data, value};
            return;
        }
        case Phase::dataEnd:
            // Normally empty; whatever it holds is ignored.
            phase_ = Phase{Phase::size, 0};
            return;
        case Phase::trailer:
            // Trailer fields are skipped; the first empty line ends the body.
            if (text.empty()) done_ = true;
            return;
        case Phase::data:
            return;  // not a line phase
    }
}

}  // namespace quillmeter
