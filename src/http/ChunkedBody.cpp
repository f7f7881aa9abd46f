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

}  // namespace

ChunkedBody::Decoded ChunkedBody::consume(std::string_view input) {
    std::string decoded;
    Consumed c = consume(input, [&](std::string_view data) { decoded.append(data); });
    return Decoded{c.raw, std::move(decoded), c.rest};
}

std::size_t ChunkedBody::line(std::string_view input) {
    // Fast paths for the two lines every chunk has, in their usual form and whole in this
    // piece: a bare size and an empty line after the data. Anything else takes the general
    // path below, which reaches the same result.
    if (line_.empty()) {
        if (phase_.kind == Phase::dataEnd && input.size() >= 2 && input[0] == '\r' &&
            input[1] == '\n') {
            phase_ = Phase{Phase::size, 0};
            return 2;
        }
        if (phase_.kind == Phase::size) {
            std::int64_t value = 0;
            std::size_t i = 0;
            for (int digit;
                 i < input.size() && i < kLongestSize && (digit = hexValue(input[i])) >= 0; ++i) {
                value = value * 16 + digit;
            }
            if (i > 0 && i + 1 < input.size() && input[i] == '\r' && input[i + 1] == '\n') {
                phase_ = value == 0 ? Phase{Phase::trailer, 0} : Phase{Phase::data, value};
                return i + 2;
            }
        }
    }

    // line_ never holds more than kLongestLine bytes, so at most `room` more may join it.
    const std::size_t room = kLongestLine - line_.size();
    const std::size_t window = std::min(input.size(), room);

    // Find the "\n" of the first "\r\n" within the window; its "\r" may be the last byte
    // held from an earlier piece.
    std::size_t end = std::string_view::npos;
    std::size_t from = 0;
    while (from < window) {
        const void* hit = std::memchr(input.data() + from, '\n', window - from);
        if (hit == nullptr) break;
        const std::size_t at =
            static_cast<std::size_t>(static_cast<const char*>(hit) - input.data());
        const char before = at > 0 ? input[at - 1] : (line_.empty() ? '\0' : line_.back());
        if (before == '\r') {
            end = at;
            break;
        }
        from = at + 1;
    }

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
