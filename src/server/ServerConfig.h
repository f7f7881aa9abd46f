#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace quillmeter {

// The settings of `quillmeter-server`, from its flags and, for containers, the same settings
// from environment variables (a flag wins over its variable). The GitHub token is read only
// from QUILLMETER_GITHUB_TOKEN or from the file that QUILLMETER_GITHUB_TOKEN_FILE or
// --github-token-file names: never from the command line, where every user of the machine
// could read it. Pure apart from reading that one file.
struct ServerConfig {
    std::string listenAddress = "127.0.0.1";
    std::uint16_t listenPort = 8080;
    // An SQLite file path, or a "postgresql://" (or "postgres://") connection URI.
    std::string database;
    // The pages' base, always ending in "/".
    std::string publicURL = "http://127.0.0.1:8080/";
    std::optional<std::filesystem::path> releases;
    std::string bundleId;
    std::string teamId;
    std::string attestationTag;
    // GitHub's API base ("https://api.github.com"); a GitHub Enterprise server has another.
    std::string githubAPI = "https://api.github.com";
    std::optional<std::string> githubToken;  // never logged
    // The TPM makers' root certificates (PEM or DER files) that endorsement key certificates
    // must chain to; none: the server vouches for no TPM.
    std::optional<std::filesystem::path> tpmRoots;
    // The key and certificate (PEM) with which the server vouches for TPM attestation keys,
    // made when missing; without --activation-key, "activation-key.pem" beside the default
    // database.
    std::filesystem::path activationKey;
    // Peers whose X-Forwarded-For is believed (exact addresses as the socket reports them).
    std::vector<std::string> trustedProxies;

    unsigned threads = 0;                      // 0: see poolThreads()
    unsigned connectionLimit = 1024;           // open connections in all
    unsigned perAddressLimit = 64;             // open connections from one address
    std::size_t connectionMemory = 64 * 1024;  // per connection, for its request head
    unsigned timeoutSeconds = 30;              // an idle connection is closed after this long

    // The HTTP threads: `threads`, else twice the processors and at least 4, since a
    // handler holds its thread while the database or GitHub answers.
    unsigned poolThreads() const;

    // "<team>.<bundle>" of the clients accepted.
    std::string appIdentifier() const { return teamId + "." + bundleId; }

    // The settings from `arguments` (those after the program's name) and `environment`,
    // starting from `defaults` (this build's identifiers). Without --database the SQLite file
    // "quillmeter-server.db" goes into $STATE_DIRECTORY (set by systemd), else the current
    // folder. Fails with a one-line usage error.
    static Result<ServerConfig> parse(const std::vector<std::string>& arguments,
                                      const std::map<std::string, std::string>& environment,
                                      ServerConfig defaults);

    // The synopsis, printed after a usage error.
    static std::string usage();
    // The text of --help: the synopsis, every flag with its variable and default, the other
    // environment variables, the files and the exit status.
    static std::string help();
};

}  // namespace quillmeter
