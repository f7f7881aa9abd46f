// The publishing server under load, in one process with its listener: verified publishes per
// second with SQLite and with PostgreSQL (64 clients on keep-alive connections, 128 device
// keys, each summary 90 days x 3 models with a counter above the last and more tokens on its
// last day, as hourly publishing sends them, after each device's first publish), page GETs per
// second with 200 clients, with p50/p99 latencies, and the idle RSS of quillmeter-server. The
// load comes from wrk when it is installed (unless QUILLMETER_BENCH_OWN_CLIENTS=1), else from
// this program's own clients. Figures are printed; nothing is asserted.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "attest/KeyStore.h"
#include "attest/SoftwareAttestation.h"
#include "ledger/Summary.h"
#include "platform/Crypto.h"
#include "platform/JSON.h"
#include "server/HTTPServer.h"
#include "server/PostgresServer.h"
#include "server/ServerApp.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"

using namespace quillmeter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPublishers = 64;
// Each client publishes for two devices in turn, so that with wrk, where a device's next
// summary may go out on another connection, the one before it has long been answered.
constexpr int kDevices = 2 * kPublishers;
constexpr int kSummariesPerKey = 32;
constexpr int kReaders = 200;
const std::string kAppId = "QUILLMETER.org.quillmeter.Quillmeter";
const std::string kTag = "quillmeter-attest:";

// One keep-alive HTTP/1.1 connection; the status of each exchange (0 when it failed).
class Connection {
  public:
    explicit Connection(std::uint16_t port) : fd_(test::TestClient::connectTo(port)) {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    int exchange(const std::string& request) {
        if (!test::TestClient::sendAll(fd_, request)) return 0;
        std::size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return 0;
        }
        std::size_t length = 0;
        const auto cl = buffer_.find("Content-Length: ");
        if (cl != std::string::npos && cl < headEnd) length = std::stoul(buffer_.substr(cl + 16));
        while (buffer_.size() < headEnd + 4 + length) {
            if (!fill()) return 0;
        }
        const int status = std::stoi(buffer_.substr(9, 3));
        buffer_.erase(0, headEnd + 4 + length);
        return status;
    }

  private:
    bool fill() {
        char chunk[65536];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    std::string buffer_;
};

struct Figures {
    double perSecond = 0;
    // ms of this process's CPU time: the server's and, without wrk, its clients' too
    double cpuPerRequest = 0;
    double p50 = 0;
    double p99 = 0;
    std::map<int, int> statuses;
};

Figures measure(int clients,
                const std::function<void(int, std::vector<double>&, std::map<int, int>&)>& work) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::map<int, int>> statuses(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    const double cpuStart = cpu();
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] { work(c, latencies[c], statuses[c]); });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    Figures f;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        for (auto [s, n] : statuses[c]) f.statuses[s] += n;
    }
    std::sort(all.begin(), all.end());
    f.perSecond = static_cast<double>(all.size()) / seconds;
    f.cpuPerRequest =
        (cpu() - cpuStart) / static_cast<double>(std::max<std::size_t>(1, all.size()));
    if (!all.empty()) {
        f.p50 = all[all.size() / 2];
        f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("%-44s %8.0f /s   p50 %7.2f ms   p99 %7.2f ms   CPU %5.2f ms each   statuses:",
                what, f.perSecond, f.p50, f.p99, f.cpuPerRequest);
    for (auto [s, n] : f.statuses) std::printf(" %d x%d", s, n);
    std::printf("\n");
}

// Devices that publish: a software key each, its attestation, and the request bodies of
// kSummariesPerKey summaries in counter order.
struct Device {
    std::string keyId;
    std::string gistId;
    std::vector<std::string> bodies;
};

std::vector<Device> makeDevices(const std::filesystem::path& keys) {
    SoftwareAttestation service(KeyStore(keys), kAppId);
    std::vector<Device> devices;
    for (int d = 0; d < kDevices; ++d) {
        Device device;
        device.keyId = *service.generateKey();
        device.gistId = "ba5e" + std::to_string(d);
        const std::string attestation = Crypto::base64(
            *service.attestKey(device.keyId, Crypto::sha256Bytes(kTag + device.keyId)));
        for (int n = 0; n < kSummariesPerKey; ++n) {
            Summary s;
            for (int day = 0; day < 90; ++day) {
                char key[16];
                std::snprintf(key, sizeof key, "2026-%02d-%02d", 9 + day / 30, 1 + day % 28);
                for (const char* model : {"claude-sonnet-4-5", "gpt-5-codex", "claude-opus-4-1"}) {
                    // As hourly publishing sends them: each summary adds to its last day.
                    s.days[key][model] = {1000 + day + (day == 89 ? n : 0), 200 + d, 30000 + day,
                                          400};
                    s.records += 3;
                }
            }
            const std::string text = *s.encoded();
            const std::string assertion =
                *service.generateAssertion(device.keyId, Crypto::sha256Bytes(text));
            nlohmann::json published = {{"assertion", Crypto::base64(assertion)},
                                        {"attestation", attestation},
                                        {"key_id", device.keyId},
                                        {"summary", text}};
            device.bodies.push_back(*JSON::compact({{"login", "bench" + std::to_string(d % 8)},
                                                    {"gist_id", device.gistId},
                                                    {"published", published}}));
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

std::string post(const std::string& body) {
    return "POST /api/publish HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// wrk's path, or "" when it is not installed.
std::string findWrk() {
    if (const char* own = std::getenv("QUILLMETER_BENCH_OWN_CLIENTS"); own && *own == '1')
        return {};
    for (const char* candidate : {"/usr/bin/wrk", "/usr/local/bin/wrk"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

// The scripts wrk runs: its two threads publish each for half of the devices, one body per
// line of their file in the order the devices sign them, round after round over the devices
// (starting again from the first round when all are sent: those are refused as older or,
// for the last round, taken as retries); readers ask for the eight logins' pages in turn.
void writeWrkScripts(const std::filesystem::path& dir, const std::vector<Device>& devices) {
    for (int t = 0; t < 2; ++t) {
        std::ofstream out(dir / ("publish-" + std::to_string(t) + ".txt"));
        for (int n = 1; n < kSummariesPerKey; ++n) {
            for (int d = t; d < kDevices; d += 2)
                out << devices[static_cast<std::size_t>(d)].bodies[n] << "\n";
        }
    }
    // Shared by both: the figures come out in one line, with the answers that were not
    // 2xx or 3xx.
    const std::string common = R"(
local threads = {}
function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end
function done(summary, latency, requests)
  local failed = summary.errors.connect + summary.errors.read + summary.errors.write
    + summary.errors.timeout
  io.write(string.format("wrk-figures %d %d %d %d %d\n", summary.requests, summary.duration,
    failed, latency:percentile(50), latency:percentile(99)))
  statuses(threads, summary)
end
)";
    // Publishers count each status they receive. Readers do not: a response function makes
    // wrk hand every page, head and body, to Lua, and that work (on the same two cores as the
    // server) would show in the latencies measured.
    std::ofstream(dir / "publish.lua") << common << R"(
local kinds = {200, 400, 403, 409, 413, 422, 500, 503}
s200, s400, s403, s409, s413, s422, s500, s503, sother = 0, 0, 0, 0, 0, 0, 0, 0, 0
function response(status, headers, body)
  local name = "s" .. status
  if _G[name] ~= nil then _G[name] = _G[name] + 1 else sother = sother + 1 end
end
function statuses(threads, summary)
  for _, kind in ipairs(kinds) do
    local n = 0
    for _, t in ipairs(threads) do n = n + t:get("s" .. kind) end
    if n > 0 then io.write(string.format("wrk-status %d %d\n", kind, n)) end
  end
  local other = 0
  for _, t in ipairs(threads) do other = other + t:get("sother") end
  if other > 0 then io.write(string.format("wrk-status 999 %d\n", other)) end
end
local bodies = {}
local next = 1
function init(args)
  for line in io.lines(")" << dir.string()
                                       << R"(/publish-" .. id .. ".txt") do
    bodies[#bodies + 1] = line
  end
end
function request()
  local body = bodies[next]
  next = next + 1
  if next > #bodies then next = 1 end
  return wrk.format("POST", "/api/publish", {["Content-Type"] = "application/json"}, body)
end
)";
    std::ofstream(dir / "pages.lua") << common << R"(
-- Every page answers 200; anything else is counted as one kind, "999".
function statuses(threads, summary)
  local other = summary.errors.status
  io.write(string.format("wrk-status 200 %d\n", summary.requests - other))
  if other > 0 then io.write(string.format("wrk-status 999 %d\n", other)) end
end
local pages = {}
for i = 0, 7 do pages[i] = wrk.format("GET", "/bench" .. i) end
local n = 0
function request()
  n = (n + 1) % 8
  return pages[n]
end
)";
}

// Runs wrk with `connections` on two threads for `seconds` against the server in this
// process, whose CPU time is measured around it.
Figures runWrk(const std::string& wrk, std::uint16_t port, int connections, int seconds,
               const std::filesystem::path& script) {
    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    const std::string command = wrk + " -t2 -c" + std::to_string(connections) + " -d" +
                                std::to_string(seconds) + "s --timeout 10s -s " + script.string() +
                                " http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
    const double cpuStart = cpu();
    FILE* pipe = ::popen(command.c_str(), "r");
    Figures f;
    if (pipe == nullptr) return f;
    char line[512];
    long long requests = 0, micros = 1, failed = 0, p50 = 0, p99 = 0;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        int status = 0, count = 0;
        if (std::sscanf(line, "wrk-status %d %d", &status, &count) == 2) f.statuses[status] = count;
        std::sscanf(line, "wrk-figures %lld %lld %lld %lld %lld", &requests, &micros, &failed, &p50,
                    &p99);
    }
    ::pclose(pipe);
    f.perSecond = static_cast<double>(requests) * 1e6 / static_cast<double>(micros);
    f.cpuPerRequest = (cpu() - cpuStart) / static_cast<double>(std::max(1LL, requests));
    f.p50 = static_cast<double>(p50) / 1e3;
    f.p99 = static_cast<double>(p99) / 1e3;
    if (failed > 0) f.statuses[0] = static_cast<int>(failed);  // no answer
    return f;
}

// Between the publishes and the page reads: each login's page is read once, as on a server
// where pages are read between publishes, and the database's work after the publishes (its
// checkpoints, PostgreSQL's autovacuum of the tables just written) is given a few seconds, so
// that the page figures are those of reading pages.
void settle(std::uint16_t port) {
    for (int login = 0; login < 8; ++login) {
        Connection(port).exchange("GET /bench" + std::to_string(login) +
                                  " HTTP/1.1\r\nHost: bench\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
}

void run(const char* name, const std::string& database, const std::vector<Device>& devices,
         std::uint16_t github, const std::filesystem::path& roots, const std::string& wrk,
         const std::filesystem::path& dir) {
    auto store = Store::open(database, 6);
    if (!store) {
        std::printf("%s: %s\n", name, store.error().description.c_str());
        return;
    }
    ServerConfig config;
    config.bundleId = "org.quillmeter.Quillmeter";
    config.teamId = "QUILLMETER";
    config.attestationTag = kTag;
    config.publicURL = "https://usage.example.org/";
    GistClient::Options gists;
    gists.web.trustedRoots = roots;
    gists.web.connectTo = {"api.github.com:443:127.0.0.1:" + std::to_string(github)};
    ServerApp app(config, **store, gists, [] { return std::int64_t{1'797'400'000}; }, {});
    HTTPServer::Options http;
    http.port = 0;
    http.threads = config.poolThreads();
    http.connectionLimit = config.connectionLimit;
    http.perAddressLimit = 1000;  // every client comes from one address here
    auto server =
        HTTPServer::start(http, [&](const ServerRequest& r) { return app.handle(r); }, {});
    const std::uint16_t port = (*server)->port();

    // Each device's first publish, where GitHub is asked for its gist and its attestation is
    // checked in full: from then on devices publish as they do every hour.
    const Figures first = measure(kPublishers, [&](int c, auto& latencies, auto& statuses) {
        Connection connection(port);
        for (int d : {c, c + kPublishers}) {
            const std::string request = post(devices[static_cast<std::size_t>(d)].bodies[0]);
            const auto t = Clock::now();
            ++statuses[connection.exchange(request)];
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
    });
    print((std::string(name) + ": first publish of 128 devices").c_str(), first);

    if (!wrk.empty()) {
        print((std::string(name) + ": verified publishes, 64 wrk connections").c_str(),
              runWrk(wrk, port, kPublishers, 3, dir / "publish.lua"));
        settle(port);
        print((std::string(name) + ": page GETs, 200 wrk connections").c_str(),
              runWrk(wrk, port, kReaders, 5, dir / "pages.lua"));
        return;
    }
    const Figures publishes = measure(kPublishers, [&](int c, auto& latencies, auto& statuses) {
        Connection connection(port);
        for (int n = 1; n < kSummariesPerKey; ++n) {
            for (int d : {c, c + kPublishers}) {
                const std::string request = post(devices[static_cast<std::size_t>(d)].bodies[n]);
                const auto t = Clock::now();
                ++statuses[connection.exchange(request)];
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            }
        }
    });
    print((std::string(name) + ": verified publishes, 64 clients").c_str(), publishes);

    const Figures pages = measure(kReaders, [&](int c, auto& latencies, auto& statuses) {
        Connection connection(port);
        const std::string request =
            "GET /bench" + std::to_string(c % 8) + " HTTP/1.1\r\nHost: bench\r\n\r\n";
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end) {
            const auto t = Clock::now();
            ++statuses[connection.exchange(request)];
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
    });
    print((std::string(name) + ": page GETs, 200 clients").c_str(), pages);
}

// The load average over the last minute, five and fifteen, as /proc/loadavg gives them.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

long idleRSS(const std::filesystem::path& dir) {
    test::Process server;
    const std::uint16_t port = 18080;
    if (!server.start(
            {std::string(QUILLMETER_TEST_BUNDLE) + "/bin/quillmeter-server", "--listen",
             "127.0.0.1:" + std::to_string(port), "--database", (dir / "idle.db").string()},
            {}, "/dev/null", dir / "idle.log")) {
        return -1;
    }
    for (int i = 0; i < 250; ++i) {
        if (test::TestClient::exchange(port, "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
    long rss = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    }
    server.stop(SIGTERM);
    return rss;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a pipe
    std::printf("load average at start: %s\n", loadAverage().c_str());
    test::TempDir dir;
    std::printf("making %d device keys and %d signed summaries of 90 days x 3 models...\n",
                kDevices, kDevices * kSummariesPerKey);
    const auto devices = makeDevices(dir / "keys");
    std::printf("request body: %zu bytes\n", devices[0].bodies[0].size());

    test::TestCA ca;
    test::TestUpstream github(ca, {"api.github.com"});
    github.respond([&](const test::TestUpstream::Request& r) {
        for (const Device& d : devices) {
            if (r.target == "/gists/" + d.gistId) {
                const std::size_t index = static_cast<std::size_t>(&d - devices.data());
                nlohmann::json doc = {
                    {"owner", {{"login", "bench" + std::to_string(index % 8)}}},
                    {"files", {{"quillmeter.txt", {{"content", d.keyId + "\n"}}}}}};
                return test::TestUpstream::Response::json(doc.dump());
            }
        }
        return test::TestUpstream::Response::json("{}", 404);
    });
    const auto roots = dir.write("roots.pem", ca.certificatePEM());

    const std::string wrk = findWrk();
    if (!wrk.empty()) {
        writeWrkScripts(dir.path(), devices);
        std::printf("load from %s\n", wrk.c_str());
    } else {
        std::printf("wrk is missing: the load comes from this program's own clients\n");
    }
    run("SQLite", (dir / "bench.db").string(), devices, github.port(), roots, wrk, dir.path());
    if (test::PostgresServer::available()) {
        test::PostgresServer postgres;
        run("PostgreSQL", postgres.database(), devices, github.port(), roots, wrk, dir.path());
    } else {
        std::printf("PostgreSQL 15 is missing: its figures are left out\n");
    }
    std::printf("quillmeter-server idle RSS: %ld kB\n", idleRSS(dir.path()));
    std::printf("load average at end: %s\n", loadAverage().c_str());
    return 0;
}
