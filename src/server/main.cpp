// quillmeter-server: receives, verifies and shows published summaries.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Settings.h"
#include "server/HTTPServer.h"
#include "server/ServerApp.h"
#include "server/ServerConfig.h"
#include "server/Store.h"

extern char** environ;

namespace {

using namespace quillmeter;

// The log is standard error, one line at a time: under systemd that is the journal.
void logLine(std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos) {
            out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (const std::string& a : arguments) {
        if (a == "--help" || a == "-h") {
            std::fputs(ServerConfig::help().c_str(), stdout);
            return 0;
        }
    }
    const Settings build = Settings::compiled(std::filesystem::path());
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::printf("quillmeter-server %s (%s)\n", build.version.c_str(), build.build.c_str());
        return 0;
    }
    ServerConfig defaults;
    defaults.bundleId = build.bundleId;
    defaults.teamId = build.teamId;
    defaults.attestationTag = build.attestationTag;
    auto parsed = ServerConfig::parse(arguments, environment(), defaults);
    if (!parsed) {
        std::fprintf(stderr, "quillmeter-server: %s\n%s", parsed.error().description.c_str(),
                     ServerConfig::usage().c_str());
        return 2;
    }
    const ServerConfig& config = *parsed;

    // SIGTERM and SIGINT are taken by sigwait below; every thread started from here on
    // inherits the mask. A client that goes away mid-answer must not end the process.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const unsigned threads = config.poolThreads();
    auto store = Store::open(config.database, threads + 2);
    if (!store) {
        logLine("quillmeter-server: database: " + store.error().description);
        return 1;
    }
    // The TPMs vouched for, and the key that vouches.
    std::optional<TPMRoots> roots;
    std::optional<ActivationAuthority> authority;
    if (config.tpmRoots) {
        auto loaded = TPMRoots::load(*config.tpmRoots);
        if (!loaded) {
            logLine("quillmeter-server: " + loaded.error().description);
            return 1;
        }
        auto opened = ActivationAuthority::open(config.activationKey, config.publicURL);
        if (!opened) {
            logLine("quillmeter-server: " + opened.error().description);
            return 1;
        }
        roots = std::move(*loaded);
        authority = std::move(*opened);
        logLine("quillmeter-server: vouching for TPMs whose makers' certificates are in " +
                config.tpmRoots->string() + " (" + std::to_string(roots->size()) + ")");
    }
    GistClient::Options github;
    github.apiBase = config.githubAPI;
    github.token = config.githubToken;
    ServerApp app(
        config, **store, std::move(github),
        [] { return static_cast<std::int64_t>(std::time(nullptr)); }, &logLine,
        roots ? &*roots : nullptr, authority ? &*authority : nullptr);

    HTTPServer::Options http;
    http.address = config.listenAddress;
    http.port = config.listenPort;
    http.threads = threads;
    http.connectionLimit = config.connectionLimit;
    http.perAddressLimit = config.perAddressLimit;
    http.connectionMemory = config.connectionMemory;
    http.timeoutSeconds = config.timeoutSeconds;
    http.trustedProxies = config.trustedProxies;
    auto server = HTTPServer::start(
        http, [&app](const ServerRequest& r) { return app.handle(r); }, &logLine);
    if (!server) {
        logLine("quillmeter-server: " + server.error().description);
        return 1;
    }
    logLine("quillmeter-server: listening on " + config.listenAddress + ":" +
            std::to_string((*server)->port()) + ", database " +
            ((*store)->schemaVersion()
                 ? std::string(Database::isPostgres(config.database) ? "postgresql"
                                                                     : "sqlite " + config.database)
                 : std::string("?")) +
            ", pages at " + config.publicURL);

    int signal = 0;
    sigwait(&stops, &signal);
    logLine(std::string("quillmeter-server: ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
            ": stopping");
    (*server)->stop();
    server->reset();
    logLine("quillmeter-server: stopped");
    return 0;
}
