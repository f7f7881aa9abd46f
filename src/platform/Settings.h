#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quillmeter {

// The build settings and bundle resources that components need, carried as one value.
// The program builds it from the compiled-in values (`compiled`); tests build their own.
// Nothing in the environment can change these in a production build.
struct Settings {
    std::string bundleId;
    std::string teamId;
    std::string attestationTag;
    std::string publishURL;
    std::string publishHost;
    std::string claudeHost;
    std::string chatgptHost;
    std::string githubWebHost;
    std::string githubAPIHost;
    std::string oauthClientId;
    std::string version;
    std::string build;
    std::string updateKey;

    // share/quillmeter of the bundle: the pinned anchors and Info.json.
    std::filesystem::path resources;

    // The port of the upstream hosts. Always 443 in the program; tests point it at their own
    // upstream on loopback.
    std::uint16_t upstreamPort = 443;

    // The address at which the upstream hosts are reached instead of the one their names
    // resolve to. Always empty in the program; tests set "127.0.0.1" so that connections to
    // the production host names reach their own upstream, while the TLS host name check and
    // SNI still use the production names.
    std::string upstreamAddress;

    // "<team>.<bundle>", whose SHA-256 is the relying-party hash in every assertion.
    std::string appIdentifier() const { return teamId + "." + bundleId; }

    // The compiled-in values, with the resources of the running bundle.
    static Settings compiled();
    // The compiled-in values with the given resource directory.
    static Settings compiled(std::filesystem::path resources);
};

}  // namespace quillmeter
