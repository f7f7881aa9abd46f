#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "server/ActivationService.h"
#include "server/GistClient.h"
#include "server/Metrics.h"
#include "server/PageCache.h"
#include "server/PublishService.h"
#include "server/ReleaseFiles.h"
#include "server/ServerConfig.h"
#include "server/ServerRequest.h"
#include "server/ServerResponse.h"
#include "server/Store.h"

namespace quillmeter {

// The server's routes over its parts: publishing, the pages, the update files, the health
// check and the metrics. It owns the GitHub client, the metrics and the release folder, and
// borrows the configuration and the store, which must outlive it. `handle` is safe from the
// HTTP server's threads.
//
//   POST /api/publish          PublishService
//   POST /api/attest/challenge, /api/attest/activate   ActivationService
//   GET  /                     what the server is, the most tokens over 30 days
//   GET  /{login}              the user's page (404 page when nothing is stored)
//   GET  /{login}.json         the stored request bodies as one JSON array
//   GET  /{login}/badge.svg    the month's tokens as a README badge
//   GET  /_app/{file}          ReleaseFiles (404 without --releases)
//   GET  /healthz, /metrics
class ServerApp {
  public:
    using LogSink = std::function<void(std::string_view)>;

    // `roots` and `authority` (borrowed, both or neither): the TPMs the server vouches for
    // and the key it vouches with; none, and it vouches for no TPM.
    ServerApp(const ServerConfig& config, Store& store, GistClient::Options github,
              PublishService::Clock clock, LogSink log, const TPMRoots* roots = nullptr,
              const ActivationAuthority* authority = nullptr);

    ServerResponse handle(const ServerRequest& request);

    Metrics& metrics() { return metrics_; }

    // The metrics label of a path.
    static std::string_view route(std::string_view method, std::string_view path);

  private:
    ServerResponse dispatch(const ServerRequest& request, std::string_view route);
    ServerResponse page(const std::string& login, std::string_view kind);
    ServerResponse storageFailed(const Error& error);

    const ServerConfig& config_;
    Store& store_;
    Metrics metrics_;
    // Pages as rendered, until their login's next accepted publish, for at most as long as
    // clients are told to keep them.
    PageCache pages_{32 * 1024 * 1024, 60};
    GistClient gists_;
    PublishService publish_;
    ActivationService activation_;
    PublishService::Clock clock_;
    std::optional<ReleaseFiles> releases_;
    LogSink log_;
};

}  // namespace quillmeter
