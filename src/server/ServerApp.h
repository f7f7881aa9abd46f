#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "server/GistClient.h"
#include "server/Metrics.h"
#include "server/PublishService.h"
#include "server/ServerConfig.h"
#include "server/ServerRequest.h"
#include "server/ServerResponse.h"
#include "server/Store.h"

namespace quillmeter {

// The server's routes over its parts: publishing, the health check and the metrics. It owns
// the GitHub client and the metrics and borrows the store, which must outlive it. `handle` is
// safe from the HTTP server's threads.
class ServerApp {
  public:
    using LogSink = std::function<void(std::string_view)>;

    ServerApp(const ServerConfig& config, Store& store, GistClient::Options github,
              PublishService::Clock clock, LogSink log);

    ServerResponse handle(const ServerRequest& request);

    Metrics& metrics() { return metrics_; }

    // The metrics label of a path.
    static std::string_view route(std::string_view method, std::string_view path);

  private:
    ServerResponse dispatch(const ServerRequest& request, std::string_view route);

    const ServerConfig& config_;
    Store& store_;
    Metrics metrics_;
    GistClient gists_;
    PublishService publish_;
    LogSink log_;
};

}  // namespace quillmeter
