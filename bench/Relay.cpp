// The relay and the intercepting proxy against connecting directly to the (TLS) test upstream,
// measured in the same run with a new connection per request, as agents make them:
//   - time to first byte and total time of a small streamed answer, median over many requests:
//     direct TLS, through the relay (Codex: plain HTTP to the relay, HTTPS onwards) and
//     intercepted (Claude Code: CONNECT, TLS to the proxy, pinned TLS onwards);
//   - throughput of a 10 MB event stream, the same three ways;
//   - resident memory of the idle program, and per open connection.
// Targets: intercepted time to first byte at most direct + 1 ms (median); throughput at least
// 0.7 of direct; idle resident memory at most 20 MB.
#include "relay/Relay.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "attest/KeyStore.h"
#include "net/Anchors.h"
#include "platform/SerialQueue.h"
#include "proxy/ProxyIdentity.h"
#include "support/Program.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"

using namespace quillmeter;
using test::TestClient;
using Clock = std::chrono::steady_clock;

namespace {

struct Timing {
    double firstByteMs = 0;
    double totalMs = 0;
    double cpuMs = 0;    // processor time of the whole process (client, relay and upstream)
    double queueMs = 0;  // of it, the relay's queue thread
    std::size_t bytes = 0;
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double processCPUms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Processor time of the relay's queue thread (the relay, the proxy and its tunnels), read
// from the scheduler's account of the thread named after the queue.
double queueCPUms() {
    static const std::string stat = [] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("quillmeter.rela", 0) == 0) return (task.path() / "schedstat").string();
        }
        return std::string();
    }();
    std::ifstream in(stat);
    double ns = 0;
    in >> ns;
    return ns / 1e6;
}

// Runs one request and notes the processor time the whole process spent on it.
template <typename Request>
Timing withCPU(Request request) {
    double before = processCPUms(), queueBefore = queueCPUms();
    Timing t = request();
    t.cpuMs = processCPUms() - before;
    t.queueMs = queueCPUms() - queueBefore;
    return t;
}

// Reads until close, noting when the first byte came.
template <typename Read>
void readTimed(Read read, Clock::time_point start, Timing& t) {
    char buf[65536];
    bool first = true;
    for (;;) {
        int n = read(buf, sizeof buf);
        if (n <= 0) break;
        if (first) t.firstByteMs = ms(Clock::now() - start), first = false;
        t.bytes += static_cast<std::size_t>(n);
    }
    t.totalMs = ms(Clock::now() - start);
}

SSL_CTX* trusting(const std::string& pemFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, pemFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

// TLS for api.anthropic.com on `fd`, then one request; the clock starts before connecting.
Timing tlsRequest(SSL_CTX* ctx, int fd, Clock::time_point start, const std::string& request) {
    Timing t;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "api.anthropic.com");
    SSL_set1_host(ssl, "api.anthropic.com");
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        readTimed([&](char* b, int n) { return SSL_read(ssl, b, n); }, start, t);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return t;
}

Timing direct(SSL_CTX* ctx, std::uint16_t upstreamPort, const std::string& request) {
    auto start = Clock::now();
    return tlsRequest(ctx, TestClient::connectTo(upstreamPort), start, request);
}

Timing intercepted(SSL_CTX* ctx, std::uint16_t relayPort, const std::string& request) {
    auto start = Clock::now();
    int fd = TestClient::connectTo(relayPort);
    TestClient::sendAll(
        fd, "CONNECT api.anthropic.com:443 HTTP/1.1\r\nHost: api.anthropic.com:443\r\n\r\n");
    (void)TestClient::readExactly(fd, 39);
    return tlsRequest(ctx, fd, start, request);
}

Timing relayed(std::uint16_t relayPort, const std::string& request) {
    Timing t;
    auto start = Clock::now();
    int fd = TestClient::connectTo(relayPort);
    TestClient::sendAll(fd, request);
    readTimed(
        [&](char* b, int n) { return static_cast<int>(::recv(fd, b, static_cast<size_t>(n), 0)); },
        start, t);
    ::close(fd);
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long residentKB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

std::vector<std::string> bigStream() {
    std::vector<std::string> events =
        test::TestUpstream::messagesStream("msg_big", "claude", 1, 1, 0);
    std::string piece;
    const std::string text =
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
        "{\"type\":\"text_delta\",\"text\":\"some text of a typical reply, with code {x} "
        "\\n\"}}\n\n";
    std::vector<std::string> out{events[0]};
    std::size_t total = 0;
    while (total < (10u << 20)) {
        piece += text;
        total += text.size();
        if (piece.size() >= (64u << 10)) out.push_back(std::move(piece)), piece.clear();
    }
    out.push_back(piece);
    out.insert(out.end(), events.begin() + 1, events.end());
    return out;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    test::TestCA ca;
    test::TempDir dir;
    test::TestUpstream upstream(ca);
    Settings settings = upstream.settings(dir.path());
    std::string caFile = (dir / "ca.pem").string();
    dir.write("ca.pem", ca.certificatePEM());

    auto identity = ProxyIdentity::load(KeyStore(dir / "keys"), dir / "data");
    SerialQueue queue("quillmeter.relay");
    auto relay = *Relay::create(
        queue, [](std::string, std::function<void(Result<void>)> done) { done({}); }, &*identity,
        settings, *Anchors::load(settings.resources), 0);
    relay->start();
    SSL_CTX* toUpstream = trusting(caFile);
    SSL_CTX* toProxy = trusting(ProxyIdentity::file(dir / "data").string());

    const std::string claude =
        "POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\nContent-Length: 2\r\n\r\n{}";
    const std::string codex =
        "POST /chatgpt/codex/responses HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";

    // QUILLMETER_BENCH_PART=latency, throughput or memory runs one part alone.
    const char* part = std::getenv("QUILLMETER_BENCH_PART");
    auto runs = [&](const char* name) { return part == nullptr || std::string(part) == name; };

    // A small streamed answer.
    if (runs("latency")) {
        upstream.respond(test::TestUpstream::Response::eventStream(
            test::TestUpstream::messagesStream("m", "c", 1, 2)));
        const int rounds = 300;
        std::vector<double> dFirst, dTotal, iFirst, iTotal, rFirst, rTotal;
        for (int i = 0; i < rounds; ++i) {
            Timing d = direct(toUpstream, upstream.port(), claude);
            Timing x = intercepted(toProxy, relay->listenPort(), claude);
            Timing r = relayed(relay->listenPort(), codex);
            dFirst.push_back(d.firstByteMs), dTotal.push_back(d.totalMs);
            iFirst.push_back(x.firstByteMs), iTotal.push_back(x.totalMs);
            rFirst.push_back(r.firstByteMs), rTotal.push_back(r.totalMs);
        }
        std::printf("small streamed answer, median of %d, new connection each:\n", rounds);
        std::printf("  direct       first byte %7.3f ms  total %7.3f ms\n", median(dFirst),
                    median(dTotal));
        std::printf(
            "  intercepted  first byte %7.3f ms  total %7.3f ms  (first byte +%.3f ms over "
            "direct)\n",
            median(iFirst), median(iTotal), median(iFirst) - median(dFirst));
        std::printf(
            "  relay        first byte %7.3f ms  total %7.3f ms  (first byte +%.3f ms over "
            "direct)\n",
            median(rFirst), median(rTotal), median(rFirst) - median(dFirst));
    }

    // A 10 MB stream.
    if (runs("throughput")) {
        upstream.respond(test::TestUpstream::Response::eventStream(bigStream()));
        // QUILLMETER_BENCH_ROUNDS repeats the streams (for profiling one path).
        const int streamRounds = std::getenv("QUILLMETER_BENCH_ROUNDS")
                                     ? std::atoi(std::getenv("QUILLMETER_BENCH_ROUNDS"))
                                     : 5;
        struct Path {
            const char* name;
            std::function<Timing()> run;
            std::vector<double> rate, cpu, queue, wall;
        };
        Path paths[] = {
            {"direct", [&] { return direct(toUpstream, upstream.port(), claude); }, {}, {}, {}, {}},
            {"intercepted",
             [&] { return intercepted(toProxy, relay->listenPort(), claude); },
             {},
             {},
             {},
             {}},
            {"relay", [&] { return relayed(relay->listenPort(), codex); }, {}, {}, {}, {}}};
        // QUILLMETER_BENCH_PATH=intercepted (or direct, relay) streams that way alone.
        const char* only = std::getenv("QUILLMETER_BENCH_PATH");
        for (int i = 0; i < streamRounds; ++i) {
            for (Path& path : paths) {
                if (only != nullptr && path.name != std::string(only)) continue;
                Timing t = withCPU(path.run);
                path.rate.push_back(t.bytes / t.totalMs / 1000.0);
                path.cpu.push_back(t.cpuMs);
                path.queue.push_back(t.queueMs);
                path.wall.push_back(t.totalMs);
            }
        }
        std::printf(
            "10 MB event stream, median of %d; processor time of the whole process (client, relay\n"
            "and upstream) and of the relay's queue thread alone, against the wall clock:\n",
            streamRounds);
        const double directRate = median(paths[0].rate), directCPU = median(paths[0].cpu);
        for (const Path& path : paths) {
            std::printf(
                "  %-12s %7.1f MB/s  ratio %.2f   wall %5.1f ms  cpu %5.1f ms (ratio %.2f)  queue "
                "%5.1f ms\n",
                path.name, median(path.rate), median(path.rate) / directRate, median(path.wall),
                median(path.cpu), directCPU / median(path.cpu), median(path.queue));
        }
    }
    SSL_CTX_free(toUpstream);
    SSL_CTX_free(toProxy);
    relay.reset();
    if (!runs("memory")) return 0;

    // The real program, idle, then with open connections. It listens on the real port 7777.
    test::Program program(dir / "bundle");
    ca.writeAnchors(program.resources());
    std::filesystem::create_directories(dir / "home");
    if (!program.start({"--headless"},
                       {{"HOME", (dir / "home").string()}, {"PATH", "/usr/bin:/bin"}}) ||
        !test::eventually([] {
            int fd = TestClient::connectTo(7777);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        })) {
        std::printf("program did not start (is port 7777 taken?)\n%s", program.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long idle = residentKB(program.pid());
    std::vector<int> held;
    for (int i = 0; i < 200; ++i) {
        int fd = TestClient::connectTo(7777);
        TestClient::sendAll(fd, "POST /chatgpt/codex/responses HTTP/1.1\r\n");
        held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long withRelayed = residentKB(program.pid());
    std::vector<int> tunnels;
    for (int i = 0; i < 200; ++i) {
        int fd = TestClient::connectTo(7777);
        TestClient::sendAll(fd, "CONNECT api.anthropic.com:443 HTTP/1.1\r\n\r\n");
        (void)TestClient::readExactly(fd, 39);
        tunnels.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long withTunnels = residentKB(program.pid());
    std::printf("resident memory of the program:\n");
    std::printf("  idle                                  %6.1f MB\n", idle / 1024.0);
    std::printf("  per open relay connection            %6.1f KB\n", (withRelayed - idle) / 200.0);
    std::printf("  per open CONNECT tunnel to the proxy %6.1f KB\n",
                (withTunnels - withRelayed) / 200.0);
    for (int fd : held) ::close(fd);
    for (int fd : tunnels) ::close(fd);
    program.stop(SIGTERM);
    return 0;
}
