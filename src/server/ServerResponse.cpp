#include "server/ServerResponse.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/JSON.h"
#include "platform/UTF8.h"

namespace quillmeter {

ServerResponse::ServerResponse(ServerResponse&& other) noexcept
    : status(other.status),
      contentType(std::move(other.contentType)),
      headers(std::move(other.headers)),
      body(std::move(other.body)),
      shared(std::move(other.shared)),
      fd(std::exchange(other.fd, -1)),
      offset(other.offset),
      length(other.length) {}

ServerResponse& ServerResponse::operator=(ServerResponse&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        status = other.status;
        contentType = std::move(other.contentType);
        headers = std::move(other.headers);
        body = std::move(other.body);
        shared = std::move(other.shared);
        fd = std::exchange(other.fd, -1);
        offset = other.offset;
        length = other.length;
    }
    return *this;
}

ServerResponse::~ServerResponse() {
    if (fd >= 0) ::close(fd);
}

ServerResponse ServerResponse::json(int status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = std::move(body);
    return r;
}

ServerResponse ServerResponse::error(int status, std::string_view text) {
    auto body = JSON::compact(nlohmann::json{{"error", UTF8::repaired(text)}});
    return json(status, body ? *body + "\n" : "{\"error\":\"error\"}\n");
}

ServerResponse ServerResponse::text(int status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

ServerResponse ServerResponse::html(int status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = std::move(body);
    // The pages run no script and load nothing from elsewhere: a text that escaped escaping
    // still could not act.
    r.headers = {{"Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'"},
                 {"X-Content-Type-Options", "nosniff"}};
    return r;
}

}  // namespace quillmeter
