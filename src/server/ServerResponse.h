#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmeter {

// One answer of the server: a status, headers and either a body in memory or a piece of an
// open file, which the server sends and then closes.
struct ServerResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A body shared with others, sent instead of `body` and without a copy: a kept page.
    std::shared_ptr<const std::string> shared;
    // A file to send instead of `body`: its descriptor (owned, closed once sent), where to
    // start and how many bytes.
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    ServerResponse() = default;
    ServerResponse(ServerResponse&& other) noexcept;
    ServerResponse& operator=(ServerResponse&& other) noexcept;
    ServerResponse(const ServerResponse&) = delete;
    ServerResponse& operator=(const ServerResponse&) = delete;
    ~ServerResponse();

    // A JSON body ("application/json").
    static ServerResponse json(int status, std::string body);
    // {"error": text} with `status`.
    static ServerResponse error(int status, std::string_view text);
    static ServerResponse text(int status, std::string body);
    static ServerResponse html(int status, std::string body);

    // The body in memory, whichever holds it.
    std::string_view bytes() const { return shared ? std::string_view(*shared) : body; }
    std::uint64_t size() const { return fd >= 0 ? length : bytes().size(); }
};

}  // namespace quillmeter
