// Forwarding a 10 MB streamed (text/event-stream, chunked) counted response through Upstream
// from the TLS test upstream on loopback, against fetching the same response with plain
// libcurl in the same run. Prints the median time of each and their throughput ratio
// (Upstream / plain libcurl). Target: at least 0.9. The same response on an uncounted route
// is measured as well, to tell the forwarder's own cost from the usage parser's.
#include "relay/Upstream.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestUpstream.h"

using namespace quillmeter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBodySize = 10 << 20;
constexpr int kRounds = 7;

std::vector<std::string> stream() {
    std::vector<std::string> events =
        test::TestUpstream::messagesStream("msg_bench", "claude-bench", 12, 0, 0);
    std::string last = events.back();
    std::string delta = events[1];  // message_delta, kept for the end
    events.resize(1);
    const std::string text =
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"the function returns a value if (x) "
        "{ std::string s = \\\"quoted\\\"; } \u00e9 \\n\"}}\n\n";
    // Pieces of about 64 KB, as a server flushes them.
    std::string piece;
    std::size_t total = events[0].size();
    while (total < kBodySize) {
        piece += text;
        total += text.size();
        if (piece.size() >= (64 << 10)) events.push_back(std::move(piece)), piece.clear();
    }
    if (!piece.empty()) events.push_back(std::move(piece));
    events.push_back(delta);
    events.push_back(last);
    return events;
}

// Wall time of one transfer and the CPU time of the thread that ran the client side.
struct Sample {
    double wall = 0;
    double cpu = 0;
};

double threadCPU() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Sample viaUpstream(const Settings& settings, const char* target, std::size_t* bytes,
                   bool* counted) {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    std::size_t received = 0;
    bool record = false;
    double cpu = 0;
    auto start = Clock::now();
    auto upstream = Upstream::create(settings, "POST", *Route::resolve("POST", target),
                                     {{"Content-Type", "application/json"}}, "{}");
    upstream->onChunk = [&](std::string_view piece) {
        received += piece.size();
        return true;
    };
    upstream->onRecord = [&](Record) { record = true; };
    upstream->onEnd = [&](bool) {
        cpu = threadCPU();  // the transfer's own thread: its whole life so far
        std::lock_guard lock(mutex);
        ended = true;
        done.notify_all();
    };
    upstream->start();
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return ended; });
    }
    upstream.reset();
    *bytes = received;
    *counted = record;
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpu};
}

std::size_t discard(char*, std::size_t size, std::size_t count, void* user) {
    *static_cast<std::size_t*>(user) += size * count;
    return size * count;
}

Sample viaCurl(const test::TestCA& ca, std::uint16_t port, std::size_t* bytes) {
    auto start = Clock::now();
    double cpu = threadCPU();
    std::size_t received = 0;
    CURL* c = curl_easy_init();
    curl_slist* to = curl_slist_append(nullptr, ("::127.0.0.1:" + std::to_string(port)).c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_blob blob{const_cast<char*>(ca.certificatePEM().data()), ca.certificatePEM().size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_URL, "https://api.anthropic.com/v1/messages");
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, to);
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) std::fprintf(stderr, "plain libcurl: %s\n", curl_easy_strerror(rc));
    curl_easy_cleanup(c);
    curl_slist_free_all(to);
    curl_slist_free_all(headers);
    *bytes = received;
    return {std::chrono::duration<double>(Clock::now() - start).count(), threadCPU() - cpu};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    test::TestCA ca;
    test::TempDir dir;
    test::TestUpstream server(ca);
    Settings settings = server.settings(dir.path());
    test::TestUpstream::Response response = test::TestUpstream::Response::eventStream(stream());
    std::size_t size = 0;
    for (const auto& p : response.body) size += p.size();
    server.respond(response);

    std::vector<Sample> counted, uncounted, plain;
    for (int round = 0; round < kRounds; ++round) {
        std::size_t a = 0, b = 0, c = 0;
        bool recordA = false, recordC = false;
        counted.push_back(viaUpstream(settings, "/v1/messages", &a, &recordA));
        plain.push_back(viaCurl(ca, server.port(), &b));
        uncounted.push_back(viaUpstream(settings, "/v1/other", &c, &recordC));
        if (a != size || b != size || c != size || !recordA || recordC) {
            std::fprintf(stderr,
                         "round %d: upstream %zu bytes (record %d), curl %zu bytes, of %zu\n",
                         round, a, recordA, b, size);
            return 1;
        }
    }
    auto med = [](const std::vector<Sample>& v, double Sample::*field) {
        std::vector<double> values;
        for (const Sample& s : v) values.push_back(s.*field);
        return median(values);
    };
    double mb = static_cast<double>(size) / (1 << 20);
    std::printf("body: %.1f MB event stream, %d rounds, medians (wall; client thread CPU)\n", mb,
                kRounds);
    const std::pair<const char*, const std::vector<Sample>*> rows[] = {
        {"Upstream, counted:  ", &counted},
        {"Upstream, uncounted:", &uncounted},
        {"plain libcurl:      ", &plain}};
    for (const auto& [name, samples] : rows) {
        double wall = med(*samples, &Sample::wall);
        std::printf("%s %7.1f ms %7.1f MB/s;  CPU %6.1f ms\n", name, wall * 1e3, mb / wall,
                    med(*samples, &Sample::cpu) * 1e3);
    }
    double plainWall = med(plain, &Sample::wall);
    std::printf("ratio uncounted (Upstream / plain libcurl throughput): %.2f\n",
                plainWall / med(uncounted, &Sample::wall));
    std::printf("ratio (Upstream / plain libcurl throughput): %.2f (target >= 0.90)\n",
                plainWall / med(counted, &Sample::wall));
    return 0;
}
