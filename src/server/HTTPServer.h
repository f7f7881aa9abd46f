#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"
#include "server/ServerRequest.h"
#include "server/ServerResponse.h"

struct MHD_Daemon;

namespace quillmeter {

// The server's HTTP/1.1 listener: libmicrohttpd with a pool of threads, each on its own epoll
// loop, within limits on connections (in all and per address), per-connection memory and
// idle time. Plain HTTP: TLS ends at the reverse proxy in front of it.
//
// The handler runs on the pool's threads, several at once, and must be safe for that. It
// receives every request whole (a body past `bodyLimit` is dropped and flagged). After each
// response one line goes to the request log: client, method, path, status, bytes and time,
// never a body or a header's value.
class HTTPServer {
  public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 8080;  // 0: any free port
        unsigned threads = 2;
        unsigned connectionLimit = 1024;
        unsigned perAddressLimit = 64;
        std::size_t connectionMemory = 64 * 1024;
        unsigned timeoutSeconds = 30;
        std::size_t bodyLimit = 4 * 1024 * 1024;
        std::vector<std::string> trustedProxies;
    };

    using Handler = std::function<ServerResponse(const ServerRequest&)>;
    using LogSink = std::function<void(std::string_view line)>;

    // Listens and starts the threads. Fails when the address cannot be bound.
    static Result<std::unique_ptr<HTTPServer>> start(Options options, Handler handler, LogSink log);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Stops accepting, lets the open connections finish for up to `grace` seconds, then
    // closes what is left and joins the threads. Idempotent; the destructor calls it.
    void stop(unsigned grace = 10);

  private:
    struct Call;
    HTTPServer(Options options, Handler handler, LogSink log);
    friend struct HTTPServerGlue;  // libmicrohttpd's callbacks

    Options options_;
    Handler handler_;
    LogSink log_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace quillmeter
