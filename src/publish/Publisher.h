#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/WebClient.h"
#include "platform/Result.h"
#include "platform/Settings.h"

namespace quillmeter {

class Cancellation;

// Publishing the signed summary to the publishing server, and the GitHub sign-in that makes
// it possible: the device flow, then one public gist holding the device's key identifier,
// which shows that the GitHub account vouches for this device's key.
//
// There is no publisher object and no state in memory: every operation reads and atomically
// replaces small files in the data directory, so operations may overlap with each other and
// with a running instance of the program. The access token of a sign-in lives only in the
// running `connect` and is never written or logged.
//
// Every operation runs on the calling thread, which it blocks while the network answers (up
// to the 60-second idle limit per request); the application runs them on an executor of
// their own. Failures are errors whose description is what the user is shown.
class Publisher {
  public:
    // What the operations work with.
    struct Context {
        std::filesystem::path dir;  // the data directory
        Settings settings;          // publishURL, githubWebHost, githubAPIHost, oauthClientId
        const WebClient* web = nullptr;
        // Ends a sign-in's wait and any transfer; none when the caller never cancels.
        const Cancellation* cancel = nullptr;
        // How a sign-in waits between polls: false when the wait was cancelled. None: on
        // the monotonic clock, ended early by `cancel`. Tests replace it.
        std::function<bool(std::chrono::seconds)> sleep;
    };

    static constexpr std::string_view gistFile = "gist-id";
    static constexpr std::string_view loginFile = "github-login";
    static constexpr std::string_view summaryFile = "summary.json";
    static constexpr std::string_view keyIdFile = "key-id";
    static constexpr std::string_view publishPath = "api/publish";
    static constexpr std::string_view userAgent = "quillmeter-app/1.0";

    // Sends summary.json to the server. Fails with "not connected to GitHub" without a
    // stored login and gist identifier, with the file's or the parse's error, with the
    // transport error, or with the server's "error" text ("publish failed" when it has none).
    // The server's answer alone decides, whatever its status. Writes nothing.
    static Result<void> publish(const Context& context);

    // The public page: the server's URL with the stored login as one more path component;
    // none when no login is stored.
    static std::optional<std::string> page(const Context& context);
    // The stored login, or none (also when the file holds something that is not a login).
    static std::optional<std::string> login(const Context& context);
    // The publishing server's base URL.
    static const std::string& server(const Context& context) { return context.settings.publishURL; }

    // Shows the user code and the verification URL of a sign-in; may return before they show.
    using Show = std::function<void(const std::string& code, const std::string& url)>;

    // Signs in to GitHub with the device flow, calling `show` once with the code to enter,
    // then creates the device-key gist and stores its identifier and owner. A cancellation
    // ends the wait between polls.
    static Result<void> connect(const Context& context, const Show& show);

    // For a device with a stored gist identifier but no login, reads the gist's owner from
    // GitHub and stores it. Every failure is ignored.
    static void adoptExistingGist(const Context& context);

    // What a device whose key is in a TPM shows the server that vouches for its attestation
    // key, and the TPM's part of the challenge.
    struct TPMDevice {
        std::string attestation;             // the device key's "tpm" attestation (CBOR)
        std::string endorsementCertificate;  // DER, from the TPM
        std::string attestationKeyArea;      // the attestation key's marshalled TPMT_PUBLIC
        // TPM2_ActivateCredential of (credential blob, encrypted secret): the secret.
        std::function<Result<std::string>(const std::string&, const std::string&)> activate;
    };
    static constexpr std::string_view challengePath = "api/attest/challenge";
    static constexpr std::string_view activatePath = "api/attest/activate";

    // Asks the publishing server to vouch for the device's attestation key: the challenge
    // (with the login and gist as publish sends them), the TPM's answer, then the certificate
    // chain the server issues (DER, the attestation key's certificate first). Fails with "not
    // connected to GitHub", the transport error, the TPM's error, or the server's "error" text.
    static Result<std::vector<std::string>> vouch(const Context& context, const TPMDevice& device);

    // The pieces the operations are made of, open to tests.

    // A small state file's trimmed text, or none when missing, unreadable or empty.
    static std::optional<std::string> read(const std::filesystem::path& file);
    // Sets "accept: application/json" and the user agent, performs the request and returns
    // the body whatever the status.
    static Result<std::string> send(const Context& context, WebRequest request);
    // POSTs `body` as JSON to `path` of the publishing server; the answer's body.
    static Result<std::string> postJSON(const Context& context, std::string_view path,
                                        const nlohmann::json& body);
    // A form-encoded POST of `fields` to `url`.
    static WebRequest form(std::string url, const std::map<std::string, std::string>& fields);
    // Creates the device-key gist with an access token and stores its identifier and login.
    static Result<void> createGist(const Context& context, const std::string& token);

    // What may be stored and put into a URL: a GitHub login (letters, digits, hyphens,
    // underscores; at most 39) and a gist identifier (letters and digits; at most 64).
    static bool isLogin(std::string_view text);
    static bool isGistId(std::string_view text);

    // `base` with `component` appended as one path component.
    static std::string appending(std::string base, std::string_view component);
};

}  // namespace quillmeter
