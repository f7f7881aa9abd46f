#include "server/ServerConfig.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <string_view>
#include <thread>

#include "platform/Files.h"

namespace quillmeter {
namespace {

std::optional<unsigned long> number(std::string_view text) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "address:port", "[v6 address]:port" or ":port".
Result<void> setListen(ServerConfig& c, std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("--listen: expected ADDRESS:PORT");
    auto port = number(text.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535) return fail("--listen: not a port number");
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    c.listenAddress = host.empty() ? "0.0.0.0" : std::string(host);
    c.listenPort = static_cast<std::uint16_t>(*port);
    return {};
}

std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

struct Option {
    const char* flag;
    const char* variable;
    std::function<Result<void>(ServerConfig&, const std::string&)> set;
};

Result<void> setCount(unsigned& field, const std::string& text, const char* flag,
                      unsigned long lowest) {
    auto n = number(text);
    if (!n || *n < lowest || *n > 1'000'000)
        return fail(std::string(flag) + ": not a usable number");
    field = static_cast<unsigned>(*n);
    return {};
}

// The setter of a setting that takes any non-empty value as it stands.
template <typename Field>
std::function<Result<void>(ServerConfig&, const std::string&)> nonEmpty(
    const char* flag, Field ServerConfig::*field) {
    return [flag, field](ServerConfig& c, const std::string& v) -> Result<void> {
        if (v.empty()) return fail(std::string(flag) + ": empty");
        c.*field = Field(v);
        return {};
    };
}

const std::vector<Option>& options() {
    static const std::vector<Option> list = {
        {"--listen", "QUILLMETER_LISTEN",
         [](ServerConfig& c, const std::string& v) { return setListen(c, v); }},
        {"--database", "QUILLMETER_DATABASE", nonEmpty("--database", &ServerConfig::database)},
        {"--public-url", "QUILLMETER_PUBLIC_URL",
         [](ServerConfig& c, const std::string& v) -> Result<void> {
             if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) {
                 return fail("--public-url: expected an http or https URL");
             }
             c.publicURL = v.back() == '/' ? v : v + "/";
             return {};
         }},
        {"--releases", "QUILLMETER_RELEASES", nonEmpty("--releases", &ServerConfig::releases)},
        {"--bundle-id", "QUILLMETER_BUNDLE_ID", nonEmpty("--bundle-id", &ServerConfig::bundleId)},
        {"--team-id", "QUILLMETER_TEAM_ID", nonEmpty("--team-id", &ServerConfig::teamId)},
        {"--github-api", "QUILLMETER_GITHUB_API",
         [](ServerConfig& c, const std::string& v) -> Result<void> {
             if (v.rfind("https://", 0) != 0) return fail("--github-api: expected an https URL");
             c.githubAPI = v.back() == '/' ? v.substr(0, v.size() - 1) : v;
             return {};
         }},
        {"--github-token-file", "QUILLMETER_GITHUB_TOKEN_FILE",
         [](ServerConfig& c, const std::string& v) -> Result<void> {
             auto line = Files::readLine(v);
             if (!line || line->empty()) return fail("--github-token-file: cannot read a token");
             c.githubToken = std::move(*line);
             return {};
         }},
        {"--tpm-roots", "QUILLMETER_TPM_ROOTS", nonEmpty("--tpm-roots", &ServerConfig::tpmRoots)},
        {"--activation-key", "QUILLMETER_ACTIVATION_KEY",
         nonEmpty("--activation-key", &ServerConfig::activationKey)},
        {"--trusted-proxy", "QUILLMETER_TRUSTED_PROXIES",
         [](ServerConfig& c, const std::string& v) -> Result<void> {
             for (auto& a : splitList(v)) c.trustedProxies.push_back(std::move(a));
             return {};
         }},
        {"--threads", "QUILLMETER_THREADS",
         [](ServerConfig& c, const std::string& v) {
             return setCount(c.threads, v, "--threads", 1);
         }},
        {"--max-connections", "QUILLMETER_MAX_CONNECTIONS",
         [](ServerConfig& c, const std::string& v) {
             return setCount(c.connectionLimit, v, "--max-connections", 1);
         }},
        {"--max-connections-per-ip", "QUILLMETER_MAX_CONNECTIONS_PER_IP",
         [](ServerConfig& c, const std::string& v) {
             return setCount(c.perAddressLimit, v, "--max-connections-per-ip", 1);
         }},
        {"--timeout", "QUILLMETER_TIMEOUT",
         [](ServerConfig& c, const std::string& v) {
             return setCount(c.timeoutSeconds, v, "--timeout", 1);
         }},
    };
    return list;
}

}  // namespace

std::string ServerConfig::usage() {
    return "usage: quillmeter-server [--listen ADDRESS:PORT] [--database PATH|postgresql://...]\n"
           "         [--public-url URL] [--releases DIR] [--bundle-id ID] [--team-id ID]\n"
           "         [--github-api URL] [--github-token-file FILE] [--tpm-roots DIR]\n"
           "         [--activation-key FILE] [--trusted-proxy ADDRESS]...\n"
           "         [--threads N] [--max-connections N] [--max-connections-per-ip N]\n"
           "         [--timeout SECONDS]\n"
           "       quillmeter-server --help | --version\n";
}

std::string ServerConfig::help() {
    return usage() +
           "\n"
           "Receives the summaries Quillmeter publishes, checks them, keeps them and serves each\n"
           "account's page, over plain HTTP (TLS ends at a reverse proxy in front of it).\n"
           "\n"
           "Options (each may also be given as its environment variable; a flag wins):\n"
           "  --listen ADDRESS:PORT       QUILLMETER_LISTEN: numeric IPv4 or [IPv6] address and\n"
           "                              port (default 127.0.0.1:8080)\n"
           "  --database PATH|URI         QUILLMETER_DATABASE: an SQLite file or a postgresql://\n"
           "                              URI (default quillmeter-server.db in $STATE_DIRECTORY,\n"
           "                              else in the current folder)\n"
           "  --public-url URL            QUILLMETER_PUBLIC_URL: the pages' base (default\n"
           "                              http://127.0.0.1:8080/)\n"
           "  --releases DIR              QUILLMETER_RELEASES: the update files served under\n"
           "                              /_app/ (default none)\n"
           "  --bundle-id ID              QUILLMETER_BUNDLE_ID: bundle identifier of the clients\n"
           "                              accepted (default this build's)\n"
           "  --team-id ID                QUILLMETER_TEAM_ID: team identifier of the clients\n"
           "                              accepted (default this build's)\n"
           "  --github-api URL            QUILLMETER_GITHUB_API: GitHub's REST API (default\n"
           "                              https://api.github.com)\n"
           "  --github-token-file FILE    QUILLMETER_GITHUB_TOKEN_FILE: a file whose first line\n"
           "                              is a GitHub token, which raises GitHub's rate limit\n"
           "  --tpm-roots DIR             QUILLMETER_TPM_ROOTS: the TPM makers' root certificates\n"
           "                              (PEM or DER files); devices whose endorsement key\n"
           "                              chains to one are vouched for (default none: no TPM\n"
           "                              is vouched for)\n"
           "  --activation-key FILE       QUILLMETER_ACTIVATION_KEY: the key and certificate\n"
           "                              (PEM) that vouch for TPM keys, made when missing\n"
           "                              (default activation-key.pem beside the database)\n"
           "  --trusted-proxy ADDRESS     QUILLMETER_TRUSTED_PROXIES (comma-separated): a peer\n"
           "                              whose X-Forwarded-For is believed; repeatable\n"
           "  --threads N                 QUILLMETER_THREADS: request threads (default two per\n"
           "                              processor, at least 4)\n"
           "  --max-connections N         QUILLMETER_MAX_CONNECTIONS: open connections in all\n"
           "                              (default 1024)\n"
           "  --max-connections-per-ip N  QUILLMETER_MAX_CONNECTIONS_PER_IP: open connections\n"
           "                              from one client address (default 64)\n"
           "  --timeout SECONDS           QUILLMETER_TIMEOUT: an idle connection is closed after\n"
           "                              this long (default 30)\n"
           "  --help                      print this help and exit\n"
           "  --version                   print the version and build number and exit\n"
           "\n"
           "Environment:\n"
           "  QUILLMETER_GITHUB_TOKEN     the GitHub token itself (never taken from the command\n"
           "                              line, where every user of the machine could read it)\n"
           "  STATE_DIRECTORY             the folder of the default database (systemd sets it)\n"
           "\n"
           "Files:\n"
           "  /etc/default/quillmeter-server   the settings of the packaged system unit, as\n"
           "                                   QUILLMETER_... variables\n"
           "  /var/lib/quillmeter-server/      the unit's state folder, holding the SQLite file\n"
           "                                   and the activation key\n"
           "\n"
           "Exit status: 0 after SIGTERM or SIGINT (stopped in order), --help or --version;\n"
           "1 when the database or the listening socket cannot be opened; 2 for a usage error.\n";
}

Result<ServerConfig> ServerConfig::parse(const std::vector<std::string>& arguments,
                                         const std::map<std::string, std::string>& environment,
                                         ServerConfig c) {
    auto env = [&](const std::string& name) -> std::optional<std::string> {
        auto it = environment.find(name);
        if (it == environment.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
    if (auto token = env("QUILLMETER_GITHUB_TOKEN")) c.githubToken = *token;

    // Flags override their variables: note which flags were given, apply the variables of the
    // others first.
    std::map<std::string, std::vector<std::string>> given;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string flag = arguments[i];
        std::optional<std::string> value;
        if (auto eq = flag.find('='); eq != std::string::npos && flag.rfind("--", 0) == 0) {
            value = flag.substr(eq + 1);
            flag.resize(eq);
        }
        if (flag == "--github-token") {
            return fail(
                "the GitHub token is not taken from the command line: use "
                "QUILLMETER_GITHUB_TOKEN or --github-token-file");
        }
        bool known = false;
        for (const Option& o : options()) known = known || flag == o.flag;
        if (!known) return fail("unknown argument: " + flag);
        if (!value) {
            if (i + 1 >= arguments.size()) return fail(flag + ": needs a value");
            value = arguments[++i];
        }
        given[flag].push_back(*value);
    }
    for (const Option& o : options()) {
        if (given.count(o.flag) != 0) continue;
        if (auto v = env(o.variable)) {
            if (auto set = o.set(c, *v); !set) return set.error();
        }
    }
    for (const Option& o : options()) {
        auto it = given.find(o.flag);
        if (it == given.end()) continue;
        for (const std::string& v : it->second) {
            if (auto set = o.set(c, v); !set) return set.error();
        }
    }
    // systemd names several folders separated by colons when asked for several.
    std::string dir = env("STATE_DIRECTORY").value_or(".");
    dir.resize(std::min(dir.size(), dir.find(':')));
    if (c.database.empty()) {
        c.database = (std::filesystem::path(dir) / "quillmeter-server.db").string();
    }
    if (c.activationKey.empty())
        c.activationKey = std::filesystem::path(dir) / "activation-key.pem";
    return c;
}

unsigned ServerConfig::poolThreads() const {
    return threads != 0 ? threads : std::max(4u, 2 * std::thread::hardware_concurrency());
}

}  // namespace quillmeter
