// Signing in the TPM against signing in software, through the signer as the relay uses it:
// single records one after the other (median and 99th percentile from the append to its
// completion, which includes the ledger line and the summary) and a burst of records accepted
// at once (counts signed per second while the signer's queue drains). The TPM is swtpm on a
// Unix socket; real chips are far slower (single-digit signatures per second on many), which
// is why signing has its own queue and counting never waits for it.
//
// Then the relay under load, counting Codex responses from a local upstream, once with the
// software key and once with the TPM key slowed to a real chip's pace (200 ms per signature):
// the relay's requests per second (the two should match: the relay hands each record to the
// signer and goes on), counts signed per second while the signer's queue drains, and the time
// from a response's end to its signed ledger line.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attest/SoftwareAttestation.h"
#include "attest/tpm/TPMAttestation.h"
#include "ledger/LedgerLines.h"
#include "ledger/Signer.h"
#include "net/Anchors.h"
#include "relay/Relay.h"
#include "support/SoftwareTPM.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"
#include "usage/Record.h"

using namespace quillmeter;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool run(const char* name, const test::TempDir& home,
         const std::shared_ptr<AttestationService>& service) {
    Directories dirs = Directories::underHome(home.path());
    Settings settings = Settings::compiled("/nonexistent");
    settings.teamId = "QUILLMETER";
    settings.bundleId = "org.quillmeter.Quillmeter";
    SerialQueue queue("quillmeter.signer");
    const int singles = 200;
    const int burst = 500;
    // The whole burst waits in memory: this part measures the key, not the file past the bound.
    Signer signer(queue, dirs, settings, service, burst + 1);
    std::promise<Result<void>> started;
    signer.start([&](Result<void> r) { started.set_value(r); });
    auto outcome = started.get_future().get();
    if (!outcome) {
        std::printf("%s: %s\n", name, outcome.error().description.c_str());
        return false;
    }

    std::vector<double> latencies;
    for (int i = 0; i < singles; ++i) {
        std::promise<Result<void>> done;
        auto t0 = Clock::now();
        signer.append(test::recordBytes("single_" + std::to_string(i)),
                      [&](Result<void> r) { done.set_value(r); });
        if (!done.get_future().get().ok()) return false;
        latencies.push_back(ms(Clock::now() - t0));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("%s: single append (%d): median %.2f ms, p99 %.2f ms\n", name, singles,
                latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);

    std::promise<void> last;
    int failures = 0;
    std::vector<Clock::time_point> accepted(burst);
    std::vector<double> waited(burst);
    auto t0 = Clock::now();
    for (int i = 0; i < burst; ++i) {
        accepted[i] = Clock::now();
        signer.append(test::recordBytes("burst_" + std::to_string(i)), [&, i](Result<void> r) {
            if (!r) ++failures;
            waited[i] = ms(Clock::now() - accepted[i]);
            if (i == burst - 1) last.set_value();
        });
    }
    auto queued = ms(Clock::now() - t0);
    last.get_future().wait();
    double total = ms(Clock::now() - t0);
    std::printf(
        "%s: burst of %d: accepted in %.2f ms, signed in %.0f ms (%.0f counts signed per "
        "second), last line %.0f ms after its count, %d failures\n",
        name, burst, queued, total, burst * 1000.0 / total, waited[burst - 1], failures);
    return failures == 0;
}

// A key that takes `delay` before each assertion, as a real TPM chip does; the delay can be
// lifted so that what is still queued drains at once.
class SlowKey final : public AttestationService {
  public:
    SlowKey(std::shared_ptr<AttestationService> key, std::chrono::milliseconds delay)
        : key_(std::move(key)), delayMs_(static_cast<int>(delay.count())) {}
    void lift() { delayMs_ = 0; }
    bool isSupported() override { return key_->isSupported(); }
    Result<std::string> generateKey() override { return key_->generateKey(); }
    Result<std::string> attestKey(std::string_view id, std::string_view hash) override {
        return key_->attestKey(id, hash);
    }
    Result<std::string> generateAssertion(std::string_view id, std::string_view hash) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
        return key_->generateAssertion(id, hash);
    }
    Result<bool> raiseCounter(std::string_view id, std::uint32_t atLeast) override {
        return key_->raiseCounter(id, atLeast);
    }

  private:
    std::shared_ptr<AttestationService> key_;
    std::atomic<int> delayMs_;
};

struct Load {
    double requestsPerSecond = 0;
    int requests = 0;
    double signedPerSecond = 0;  // ledger lines written per second while the queue drained
    double medianToLineMs = 0;   // from a response's end to its ledger line
    double p99ToLineMs = 0;
    std::size_t mostPending = 0;  // records that waited in pending.jsonl at once, at most
};

// Ledger lines as they appear, each message id with the moment it was seen.
class LedgerWatch {
  public:
    explicit LedgerWatch(std::filesystem::path ledger) : ledger_(std::move(ledger)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~LedgerWatch() {
        stop_ = true;
        thread_.join();
    }
    std::map<std::string, Clock::time_point> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    void poll() {
        std::ifstream in(ledger_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written
            offset_ += line.size() + 1;
            auto entry = Summary::Entry::decode(line);
            auto record = entry ? Record::decode(entry->record) : std::nullopt;
            std::lock_guard lock(mutex_);
            if (record) seen_.emplace(record->msgId, Clock::now());
        }
    }

    std::filesystem::path ledger_;
    std::uint64_t offset_ = 0;
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// `clients` threads send Codex requests through the relay for `seconds`, each response with a
// message id of its own; each record goes to a signer with `key`. Then the signer drains its
// queue for `drain` seconds, after which `lift` lets the rest through.
Load underLoad(test::TestUpstream& upstream, const std::filesystem::path& home,
               const std::shared_ptr<AttestationService>& key, int clients, double seconds,
               double drain, const std::function<void()>& lift) {
    Load out;
    Settings settings = upstream.settings(home);
    Directories dirs = Directories::underHome(home);
    SerialQueue signerQueue("quillmeter.signer");
    SerialQueue relayQueue("quillmeter.relay");
    Signer signer(signerQueue, dirs, settings, key);
    std::promise<Result<void>> started;
    signer.start([&](Result<void> r) { started.set_value(r); });
    if (auto r = started.get_future().get(); !r) {
        std::printf("signer: %s\n", r.error().description.c_str());
        return out;
    }
    std::atomic<int> responses{0};
    upstream.respond([&](const test::TestUpstream::Request&) {
        const std::string id = "resp_" + std::to_string(responses++);
        return test::TestUpstream::Response::eventStream(
            {"event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
             "{\"id\":\"" +
             id +
             "\",\"object\":\"response\",\"model\":\"gpt-5\",\"usage\":"
             "{\"input_tokens\":100,\"output_tokens\":7}}}\n\n"});
    });

    LedgerWatch watch(dirs.data / "ledger.jsonl");
    std::mutex mutex;
    std::map<std::string, Clock::time_point> ended;
    auto relay = *Relay::create(
        relayQueue,
        [&](std::string bytes, std::function<void(Result<void>)> done) {
            // The response has ended: its record is handed over, and the relay goes on.
            if (auto record = Record::decode(bytes)) {
                std::lock_guard lock(mutex);
                ended.emplace(record->msgId, Clock::now());
            }
            signer.append(std::move(bytes), std::move(done));
        },
        nullptr, settings, *Anchors::load(settings.resources), 0);
    relay->start();

    const std::string request =
        "POST /chatgpt/codex/responses HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> mostPending{0};
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            while (!stop) {
                int fd = test::TestClient::connectTo(relay->listenPort());
                test::TestClient::sendAll(fd, request);
                char buffer[4096];
                while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
                ::close(fd);
                ++answered;
            }
        });
    }
    auto pendingNow = [&] {
        std::ifstream in(dirs.data / "pending.jsonl");
        return static_cast<std::size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        mostPending = std::max(mostPending.load(), pendingNow());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (auto& t : threads) t.join();
    out.requests = answered;
    out.requestsPerSecond = answered / std::chrono::duration<double>(Clock::now() - t0).count();
    out.mostPending = std::max(mostPending.load(), pendingNow());

    // The relay has answered everything; the signer drains what it was handed.
    auto drainStart = Clock::now();
    const std::size_t signedBefore = watch.seen().size();
    while (watch.seen().size() < static_cast<std::size_t>(out.requests) &&
           std::chrono::duration<double>(Clock::now() - drainStart).count() < drain) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto seen = watch.seen();
    out.signedPerSecond = (seen.size() - signedBefore) /
                          std::chrono::duration<double>(Clock::now() - drainStart).count();
    std::vector<double> toLine;
    {
        std::lock_guard lock(mutex);
        for (const auto& [id, at] : seen) {
            if (auto end = ended.find(id); end != ended.end())
                toLine.push_back(ms(at - end->second));
        }
    }
    std::sort(toLine.begin(), toLine.end());
    if (!toLine.empty()) {
        out.medianToLineMs = toLine[toLine.size() / 2];
        out.p99ToLineMs = toLine[toLine.size() * 99 / 100];
    }
    // What is still queued goes through at once, and every record reaches the ledger.
    lift();
    while (watch.seen().size() < static_cast<std::size_t>(out.requests)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    relay.reset();
    return out;
}

void print(const char* name, const Load& l, const Load& baseline) {
    std::printf(
        "%s: relay %.0f requests/s (%d in all; ratio %.2f to the software key); %.1f counts "
        "signed per second while the queue drained; response end to signed ledger line: median "
        "%.0f ms, p99 %.0f ms (of the lines signed by then); at most %zu records waited in "
        "pending.jsonl\n",
        name, l.requestsPerSecond, l.requests, l.requestsPerSecond / baseline.requestsPerSecond,
        l.signedPerSecond, l.medianToLineMs, l.p99ToLineMs, l.mostPending);
}

}  // namespace

int main() {
    TPMAttestation::quietLibrary();
    bool ok = true;
    {
        test::TempDir home;
        ok &= run("software", home,
                  std::make_shared<SoftwareAttestation>(
                      KeyStore(Directories::underHome(home.path()).keyStore), test::kAppId));
    }
    // Starts `tpm`; false (and why, printed) when it does not start.
    auto started = [](test::SoftwareTPM& tpm) {
        std::string reason;
        if (tpm.start(&reason)) return true;
        std::printf("swtpm: %s\n", reason.c_str());
        return false;
    };
    {
        test::TempDir home;
        std::filesystem::create_directories(home / "tpm");
        test::SoftwareTPM tpm(home / "tpm");
        if (!started(tpm)) return 1;
        ok &= run(
            "TPM (swtpm)", home,
            std::make_shared<TPMAttestation>(KeyStore(Directories::underHome(home.path()).keyStore),
                                             test::kAppId, tpm.tcti()));
    }

    // The relay under load, with the software key and with a TPM key at a real chip's pace.
    signal(SIGPIPE, SIG_IGN);
    test::TestCA ca;
    test::TestUpstream upstream(ca);
    const int clients = 4;
    const double seconds = 3;
    Load software;
    {
        test::TempDir home;
        auto key = std::make_shared<SoftwareAttestation>(
            KeyStore(Directories::underHome(home.path()).keyStore),
            upstream.settings(home.path()).appIdentifier());
        software = underLoad(upstream, home.path(), key, clients, seconds, 30, [] {});
    }
    print("software key", software, software);
    {
        test::TempDir home;
        std::filesystem::create_directories(home / "tpm");
        test::SoftwareTPM tpm(home / "tpm");
        if (!started(tpm)) return 1;
        auto slow = std::make_shared<SlowKey>(
            std::make_shared<TPMAttestation>(KeyStore(Directories::underHome(home.path()).keyStore),
                                             upstream.settings(home.path()).appIdentifier(),
                                             tpm.tcti()),
            std::chrono::milliseconds(200));
        Load tpmLoad =
            underLoad(upstream, home.path(), slow, clients, seconds, 10, [&] { slow->lift(); });
        print("TPM (swtpm) at 200 ms per signature", tpmLoad, software);
    }
    return ok ? 0 : 1;
}
