#include "server/ServerApp.h"

#include <chrono>

#include "server/Pages.h"

namespace quillmeter {

ServerApp::ServerApp(const ServerConfig& config, Store& store, GistClient::Options github,
                     PublishService::Clock clock, LogSink log, const TPMRoots* roots,
                     const ActivationAuthority* authority)
    : config_(config),
      store_(store),
      gists_(std::move(github)),
      publish_(store, gists_, metrics_,
               {config.appIdentifier(), config.attestationTag, config.publicURL,
                std::chrono::hours(24), [this](const std::string& login) { pages_.forget(login); },
                authority != nullptr ? std::function<bool(std::string_view)>(
                                           [authority](std::string_view attestation) {
                                               return authority->vouches(attestation);
                                           })
                                     : nullptr},
               clock, log),
      activation_(roots, authority, store, publish_,
                  {config.appIdentifier(), config.attestationTag}, clock),
      clock_(std::move(clock)),
      log_(std::move(log)) {
    if (config.releases) releases_.emplace(*config.releases);
}

std::string_view ServerApp::route(std::string_view method, std::string_view path) {
    if (path == "/api/publish") return "publish";
    if (path == "/api/attest/challenge") return "attest_challenge";
    if (path == "/api/attest/activate") return "attest_activate";
    if (path == "/healthz") return "healthz";
    if (path == "/metrics") return "metrics";
    if (path == "/") return "index";
    if (path.rfind("/_app/", 0) == 0) return "update";
    (void)method;
    std::string_view rest = path.substr(1);
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
        if (rest.substr(slash) != "/badge.svg") return "other";
        rest = rest.substr(0, slash);
        return PublishService::isGitHubLogin(rest) ? "badge" : "other";
    }
    if (rest.size() > 5 && rest.substr(rest.size() - 5) == ".json") {
        return PublishService::isGitHubLogin(rest.substr(0, rest.size() - 5)) ? "json" : "other";
    }
    return PublishService::isGitHubLogin(rest) ? "page" : "other";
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
    if (name == "publish" || name == "attest_challenge" || name == "attest_activate") {
        if (request.method != "POST") {
            ServerResponse r = ServerResponse::error(405, "use POST");
            r.headers.emplace_back("Allow", "POST");
            return r;
        }
        if (name == "attest_challenge") return activation_.challenge(request);
        if (name == "attest_activate") return activation_.activate(request);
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
    if (name == "update") {
        if (!releases_) return ServerResponse::text(404, "not found\n");
        return releases_->serve(std::string_view(request.path).substr(6), request);
    }
    if (name == "index") {
        // The leaders change with every publish: the index is kept for its full age.
        const std::int64_t now = clock_();
        const std::string today = Pages::day(now);
        if (auto kept = pages_.find("index", "", today, now)) return std::move(*kept);
        const std::uint64_t ticket = pages_.ticket("");
        auto leaders = store_.leaders(Pages::day(now, -29), 20);
        if (!leaders) return storageFailed(leaders.error());
        ServerResponse r = ServerResponse::html(200, Pages::index(config_.publicURL, *leaders));
        r.headers.emplace_back("Cache-Control", "public, max-age=60");
        pages_.keep("index", "", today, now, ticket, r);
        return r;
    }
    if (name == "page" || name == "json" || name == "badge") {
        std::string_view login = std::string_view(request.path).substr(1);
        login = login.substr(0, login.find_first_of("/."));
        return page(std::string(login), name);
    }
    return ServerResponse::html(404, Pages::notFound(config_.publicURL));
}

ServerResponse ServerApp::storageFailed(const Error& error) {
    if (log_) log_("quillmeter-server store: " + error.description);
    return ServerResponse::text(500, "the server's storage failed\n");
}

ServerResponse ServerApp::page(const std::string& login, std::string_view kind) {
    const std::int64_t now = clock_();
    const std::string today = Pages::day(now);
    if (auto kept = pages_.find(kind, login, today, now)) return std::move(*kept);
    const std::uint64_t ticket = pages_.ticket(login);
    auto stored = store_.login(login);
    if (!stored) return storageFailed(stored.error());
    ServerResponse r;
    if (!*stored) {
        if (kind == "json") return ServerResponse::error(404, "nothing is published for " + login);
        if (kind == "badge") {
            r = ServerResponse::text(200, Pages::badge(0));
            r.contentType = "image/svg+xml";
        } else {
            return ServerResponse::html(404, Pages::notFound(config_.publicURL));
        }
    } else if (kind == "json") {
        // The bodies exactly as they were received, one per device, in one array.
        auto bodies = store_.bodies(login);
        if (!bodies) return storageFailed(bodies.error());
        std::string text = "[";
        for (std::size_t i = 0; i < bodies->size(); ++i) {
            if (i > 0) text += ",\n";
            text += (*bodies)[i];
        }
        r = ServerResponse::json(200, text + "]\n");
    } else if (kind == "badge") {
        auto days = store_.days(login, today.substr(0, 8) + "01");
        if (!days) return storageFailed(days.error());
        std::int64_t total = 0;
        for (const auto& d : *days) total = Usage::saturatingAdd(total, Pages::tokens(d.usage));
        r = ServerResponse::text(200, Pages::badge(total));
        r.contentType = "image/svg+xml";
    } else {
        auto days = store_.days(login);
        if (!days) return storageFailed(days.error());
        auto devices = store_.devices(login);
        if (!devices) return storageFailed(devices.error());
        r = ServerResponse::html(200, Pages::user({**stored, config_.publicURL, today,
                                                   std::move(*days), std::move(*devices)}));
    }
    r.headers.emplace_back("Cache-Control", "public, max-age=60");
    pages_.keep(kind, login, today, now, ticket, r);
    return r;
}

}  // namespace quillmeter
