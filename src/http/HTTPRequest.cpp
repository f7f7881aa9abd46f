#include "http/HTTPRequest.h"

#include <limits>

#include "http/HTTPText.h"
#include "platform/UTF8.h"

namespace quillmeter {

namespace {

// Pieces of `text` between "\r\n", empty lines kept.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

// A decimal integer with an optional sign and nothing else; none on overflow.
std::optional<std::int64_t> integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > limit) return std::nullopt;
    }
    if (negative) return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
    return static_cast<std::int64_t>(value);
}

const HTTPRequest::Header* find(const std::vector<HTTPRequest::Header>& headers,
                                std::string_view name) {
    for (const auto& h : headers) {
        if (HTTPText::equalsIgnoringCase(h.first, name)) return &h;
    }
    return nullptr;
}

HTTPRequest::Parse parsed(HTTPRequest::Parse::Kind kind) {
    HTTPRequest::Parse p;
    p.kind = kind;
    return p;
}

}  // namespace

// RFC 9112 section 2.2 and 6: the head ends at the first empty line; the body length comes
// only from content-length, since chunked requests are not accepted here.
HTTPRequest::Parse HTTPRequest::parse(std::string_view buffer) {
    using Kind = Parse::Kind;
    std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return parsed(Kind::incomplete);

    std::string head = UTF8::repaired(buffer.substr(0, headEnd));
    std::vector<std::string_view> all = lines(head);
    std::vector<std::string_view> requestLine = HTTPText::words(all[0]);
    if (requestLine.size() != 3 || requestLine[1].substr(0, 1) != "/") {
        return parsed(Kind::invalid);
    }

    HTTPRequest request;
    for (std::size_t i = 1; i < all.size(); ++i) {
        std::size_t colon = all[i].find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(
            std::string(all[i].substr(0, colon)),
            std::string(HTTPText::trimmedUnicodeSpaces(all[i].substr(colon + 1))));
    }

    if (find(request.headers, "transfer-encoding") != nullptr) return parsed(Kind::invalid);
    std::int64_t declared = 0;
    if (const Header* length = find(request.headers, "content-length")) {
        auto value = integer(length->second);
        if (!value || *value < 0) return parsed(Kind::invalid);
        declared = *value;
    }

    std::string_view available = buffer.substr(headEnd + 4);
    if (static_cast<std::uint64_t>(declared) > available.size()) {
        Parse waiting = parsed(Kind::incomplete);
        waiting.headEnd = headEnd;
        waiting.bodyLength = static_cast<std::uint64_t>(declared);
        return waiting;
    }

    request.method = std::string(requestLine[0]);
    request.target = std::string(requestLine[1]);
    request.body = std::string(available.substr(0, static_cast<std::size_t>(declared)));
    Parse p;
    p.kind = Kind::complete;
    p.request = std::move(request);
    p.headEnd = headEnd;
    p.bodyLength = static_cast<std::uint64_t>(declared);
    return p;
}

// RFC 9112 section 3.2.2: a request to a proxy names the origin in absolute form.
std::optional<HTTPRequest::Proxied> HTTPRequest::proxied(std::string_view buffer) {
    std::size_t lineEnd = buffer.find("\r\n");
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string line = UTF8::repaired(buffer.substr(0, lineEnd));
    std::vector<std::string_view> pieces = HTTPText::words(line);
    if (pieces.size() != 3) return std::nullopt;
    if (!HTTPText::equalsIgnoringCase(pieces[1].substr(0, 7), "http://")) return std::nullopt;

    std::string_view rest = pieces[1].substr(7);
    std::size_t authorityEnd = rest.find_first_of("/?");
    if (authorityEnd == std::string_view::npos) authorityEnd = rest.size();
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view remainder = rest.substr(authorityEnd);
    std::string originPath = remainder.substr(0, 1) == "/" ? "" : "/";
    originPath.append(remainder);

    std::int64_t port = 80;
    std::string_view host = authority;
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos &&
        authority.substr(colon).find(']') == std::string_view::npos) {
        auto value = integer(authority.substr(colon + 1));
        if (!value || *value < 1 || *value > 65535) return std::nullopt;
        port = *value;
        host = authority.substr(0, colon);
    }
    std::size_t open = host.find_first_not_of('[');
    host = open == std::string_view::npos ? std::string_view() : host.substr(open);
    host = host.substr(0, host.find(']'));
    if (host.empty()) return std::nullopt;

    Proxied p;
    p.host = std::string(host);
    p.port = static_cast<std::int32_t>(port);
    p.originForm.reserve(buffer.size());
    p.originForm.append(pieces[0]).append(" ").append(originPath).append(" ").append(pieces[2]);
    p.originForm.append(buffer.substr(lineEnd));
    return p;
}

std::optional<std::string> HTTPRequest::Proxied::forwarded() const {
    std::size_t headEnd = originForm.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    std::string head = UTF8::repaired(std::string_view(originForm).substr(0, headEnd));

    std::string out;
    out.reserve(originForm.size() + 19);
    for (std::string_view line : lines(head)) {
        // The name is the first non-empty side of the line's first colon.
        std::string_view name = line;
        if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            name = colon > 0 ? line.substr(0, colon) : line.substr(colon + 1);
        }
        // RFC 9110 section 7.6.1: connection options are for this hop only.
        if (HTTPText::equalsIgnoringCase(name, "connection") ||
            HTTPText::equalsIgnoringCase(name, "proxy-connection") ||
            HTTPText::equalsIgnoringCase(name, "keep-alive")) {
            continue;
        }
        out.append(line).append("\r\n");
    }
    out.append("Connection: close\r\n\r\n");
    out.append(std::string_view(originForm).substr(headEnd + 4));
    return out;
}

}  // namespace quillmeter
