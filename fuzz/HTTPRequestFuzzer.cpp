// Feeds arbitrary bytes to the relay's request recognisers and the route table, and checks
// what must hold whatever a client sends: a complete request stays the same when more bytes
// follow, a prefix never contradicts the whole, the texts are valid UTF-8, and every result
// the relay acts on is well formed.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "http/HTTPRequest.h"
#include "http/Route.h"
#include "platform/UTF8.h"

namespace quillmeter::fuzz::http_request {

using quillmeter::HTTPRequest;
using quillmeter::Route;
using quillmeter::UTF8;
using quillmeter::fuzz::check;

namespace {

void checkParse(std::string_view buffer, std::size_t cut) {
    HTTPRequest::Parse whole = HTTPRequest::parse(buffer);
    HTTPRequest::Parse prefix = HTTPRequest::parse(buffer.substr(0, cut));
    if (whole.complete()) {
        const HTTPRequest& r = whole.request;
        check(r.target.size() > 0 && r.target[0] == '/');
        check(UTF8::valid(r.method) && UTF8::valid(r.target));
        for (const auto& [name, value] : r.headers) check(UTF8::valid(name) && UTF8::valid(value));
        check(!prefix.invalid());
        if (prefix.complete()) check(prefix.request == r);
        if (auto route = Route::resolve(r.method, r.target)) {
            check(!route->path.empty() && route->path[0] == '/');
            check(route->host == Route::hosts()[0] || route->host == Route::hosts()[1]);
        }
    } else if (whole.invalid()) {
        check(!prefix.complete());
    } else {
        check(prefix.incomplete());
    }
}

void checkProxied(std::string_view buffer) {
    auto p = HTTPRequest::proxied(buffer);
    if (!p) return;
    check(!p->host.empty() && p->port >= 1 && p->port <= 65535);
    check(p->host.find(']') == std::string::npos && p->host.front() != '[');
    check(p->originForm.size() > 0 && p->originForm.find(" /") != std::string::npos);
    if (auto forwarded = p->forwarded()) {
        std::size_t end = forwarded->find("\r\n\r\n");
        check(end != std::string::npos);
        check(forwarded->substr(0, end + 4).ends_with("Connection: close\r\n\r\n"));
        std::size_t originEnd = p->originForm.find("\r\n\r\n");
        check(forwarded->substr(end + 4) == p->originForm.substr(originEnd + 4));
    }
}

}  // namespace

QUILLMETER_FUZZ_TARGET(HTTPRequest) {
    if (size == 0) return 0;
    // The first byte chooses where a prefix of the buffer is cut.
    std::string_view buffer(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t cut = buffer.empty() ? 0 : data[0] % (buffer.size() + 1);
    checkParse(buffer, cut);
    checkProxied(buffer);
    return 0;
}

}  // namespace quillmeter::fuzz::http_request
