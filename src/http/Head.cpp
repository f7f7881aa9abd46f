#include "http/Head.h"

#include <cstring>

#include "http/HTTPText.h"
#include "platform/UTF8.h"

namespace quillmeter {
namespace {

constexpr std::string_view kEnd = "\r\n\r\n";
constexpr std::string_view kAcceptEncoding = "accept-encoding:";
constexpr std::string_view kIdentityLine = "Accept-Encoding: identity";
constexpr std::size_t kLongestLength = 15;  // digits of a Content-Length

bool isFramingName(std::string_view name) {
    return HTTPText::equalsIgnoringCase(name, "content-length") ||
           HTTPText::equalsIgnoringCase(name, "transfer-encoding");
}

}  // namespace

std::optional<std::pair<Head, std::string_view>> Head::split(std::string_view bytes) {
    const void* hit = memmem(bytes.data(), bytes.size(), kEnd.data(), kEnd.size());
    if (hit == nullptr) return std::nullopt;
    const std::size_t size =
        static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data()) + kEnd.size();

    Head head;
    head.raw.assign(bytes.substr(0, size));
    // "\r\n" is ASCII, so splitting the repaired text finds the same line ends as the bytes.
    const std::string text = UTF8::repaired(head.raw);
    std::string_view left = std::string_view(text).substr(0, text.size() - kEnd.size());
    for (;;) {
        const std::size_t at = left.find("\r\n");
        head.lines.emplace_back(left.substr(0, at));
        if (at == std::string_view::npos) break;
        left.remove_prefix(at + 2);
    }
    return std::pair{std::move(head), bytes.substr(size)};
}

std::optional<std::string> Head::value(std::string_view name) const {
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (HTTPText::equalsIgnoringCase(line.substr(0, colon), name)) {
            return std::string(HTTPText::trimmed(line.substr(colon + 1)));
        }
    }
    return std::nullopt;
}

bool Head::isCanonical() const {
    int framingHeaders = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const std::string_view name = line.substr(0, colon);
        if (!HTTPText::isToken(name)) return false;
        if (isFramingName(name) && ++framingHeaders > 1) return false;
    }
    return true;
}

std::optional<Framing> Head::framing(bool isResponse) const {
    if (!isCanonical()) return std::nullopt;
    if (auto coding = value("transfer-encoding")) {
        // Only the chunked coding alone is understood; "gzip, chunked" and the like are not.
        if (HTTPText::equalsIgnoringCase(*coding, "chunked")) return Framing::chunked();
        return std::nullopt;
    }
    if (auto length = value("content-length")) {
        if (length->empty() || length->size() > kLongestLength) return std::nullopt;
        std::int64_t n = 0;
        for (char c : *length) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        return Framing::length(n);
    }
    return isResponse ? Framing::untilClose() : Framing::length(0);
}

std::string Head::askingForIdentity() const {
    std::string out;
    out.reserve(raw.size());
    std::string_view left = raw;
    for (;;) {
        const std::size_t at = left.find("\r\n");
        if (at == std::string_view::npos) {
            out.append(left);  // bytes after the last line end: none in a complete head
            return out;
        }
        const std::string_view line = left.substr(0, at);
        if (line.size() >= kAcceptEncoding.size() &&
            HTTPText::equalsIgnoringCase(line.substr(0, kAcceptEncoding.size()), kAcceptEncoding)) {
            out.append(kIdentityLine);
        } else {
            out.append(line);
        }
        out.append("\r\n");
        left.remove_prefix(at + 2);
    }
}

}  // namespace quillmeter
