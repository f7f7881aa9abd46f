#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/AttestationCache.h"
#include "server/GistClient.h"
#include "server/Metrics.h"
#include "server/ServerRequest.h"
#include "server/ServerResponse.h"
#include "server/Store.h"

namespace quillmeter {

// POST /api/publish: the checks of a published summary, in order, each refusing with its own
// status and an {"error": ...} body, and nothing stored on a refusal:
//   1. the body within the bound                                              413
//   2. JSON {login, gist_id, published}, a GitHub-valid login, a gist id      400
//   3. the summary verified as `quillmeter verify` does it, for the accepted app
//      identifier, and its totals sound (no negative count, no overflow,
//      day keys that are days)                                                422
//   4. the gist is owned by the login and holds the key id as the program
//      writes it (GitHub asked at most daily per gist, conditionally)         403
//      GitHub unreachable or rate-limited                                     503
//   5. never backwards: a lower counter than the stored one, or the same
//      counter with other signed bytes                                        409
// then the summary is stored: {"url": page, "kind": what key signed it} with 200 (also for a retry
// of the stored one). Safe from several threads; the GitHub request blocks the calling one.
class PublishService {
  public:
    struct Options {
        std::string appId;           // "<team>.<bundle>" of the accepted clients
        std::string attestationTag;  // of the accepted clients' builds
        std::string publicURL;       // the pages' base, ending in "/"
        std::chrono::seconds recheck{24 * 3600};
        // Called with the login after a summary is stored (not for a retry), once it is
        // committed: what shows that login is out of date.
        std::function<void(const std::string& login)> accepted;
        // Whether this server vouched for the TPM attestation key of an attestation object;
        // none: it vouches for no TPM.
        std::function<bool(std::string_view attestation)> vouches;
    };
    using Clock = std::function<std::int64_t()>;  // seconds since the epoch
    using LogSink = std::function<void(std::string_view)>;

    PublishService(Store& store, const GistClient& gists, Metrics& metrics, Options options,
                   Clock clock, LogSink log);

    ServerResponse handle(const ServerRequest& request);

    // A refusal: its status, its label in the metrics and its text.
    struct Refusal {
        int status = 0;
        std::string reason;
        std::string text;
    };
    // The login check of every request made for a device (step 4): the gist `gistId` belongs
    // to `login` and holds `keyId` as the program writes it. None when it holds.
    std::optional<Refusal> checkBinding(const std::string& login, const std::string& gistId,
                                        const std::string& keyId);

    // GitHub's rule for a login: 1 to 39 letters, digits and single hyphens, neither first
    // nor last.
    static bool isGitHubLogin(std::string_view text);

  private:
    ServerResponse refuse(int status, const std::string& reason, std::string_view text);

    Store& store_;
    const GistClient& gists_;
    Metrics& metrics_;
    Options options_;
    Clock clock_;
    LogSink log_;
    // Devices publish again and again with the attestation of their key: it is checked in
    // full once, then found by the hash of its exact bytes.
    AttestationCache attestations_;
};

}  // namespace quillmeter
