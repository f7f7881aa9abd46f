#include "server/ServerApp.h"

#include <chrono>

namespace quillmeter {

ServerApp::ServerApp(const ServerConfig& config, Store& store, GistClient::Options github,
                     PublishService::Clock clock, LogSink log)
    : config_(config),
      store_(store),
      gists_(std::move(github)),
      publish_(store, gists_, metrics_,
               {config.appIdentifier(), config.attestationTag, config.publicURL}, std::move(clock),
               log),
      log_(std::move(log)) {}

std::string_view ServerApp::route(std::string_view method, std::string_view path) {
    if (path == "/api/publish") return "publish";
    if (path == "/healthz") return "healthz";
    if (path == "/metrics") return "metrics";
    (void)method;
    return "other";
}

ServerResponse ServerApp::handle(const ServerRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    const std::string_view name = route(request.method, request.path);
    ServerResponse response = dispatch(request, name);
    metrics_.request(
        std::string(name), response.status,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return response;
}

ServerResponse ServerApp::dispatch(const ServerRequest& request, std::string_view name) {
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (name == "publish") {
        if (request.method != "POST") {
            ServerResponse r = ServerResponse::error(405, "use POST");
            r.headers.emplace_back("Allow", "POST");
            return r;
        }
        return publish_.handle(request);
    }
    if (!get) {
        ServerResponse r = ServerResponse::error(405, "method not allowed");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    if (name == "healthz") {
        if (auto ok = store_.ping(); !ok) {
            if (log_) log_("quillmeter-server store: " + ok.error().description);
            return ServerResponse::text(503, "the database does not answer\n");
        }
        return ServerResponse::text(200, "ok\n");
    }
    if (name == "metrics") {
        ServerResponse r = ServerResponse::text(200, metrics_.text());
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        return r;
    }
    return ServerResponse::text(404, "not found\n");
}

}  // namespace quillmeter
