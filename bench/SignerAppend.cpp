// Append latency of the signer: single records one after the other (median and 99th
// percentile, from the call to its completion), and the time of a 1,000-record burst (all
// accepted at once, completed when the last one is). Every append includes the durable
// (fsynced) assertion counter and the ledger write; single appends also write the summary.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "attest/SoftwareAttestation.h"
#include "ledger/LedgerLines.h"
#include "ledger/Signer.h"
#include "support/TempDir.h"

using namespace quillmeter;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
    test::TempDir home;
    Directories dirs = Directories::underHome(home.path());
    Settings settings = Settings::compiled("/nonexistent");
    settings.teamId = "QUILLMETER";
    settings.bundleId = "org.quillmeter.Quillmeter";
    auto service = std::make_shared<SoftwareAttestation>(KeyStore(dirs.keyStore), test::kAppId);
    SerialQueue queue("quillmeter.signer");
    const int burst = 1000;
    // The whole burst waits in memory: this measures signing, not the file past the bound.
    Signer signer(queue, dirs, settings, service, burst + 1);
    std::promise<Result<void>> started;
    signer.start([&](Result<void> r) { started.set_value(r); });
    if (!started.get_future().get().ok()) return 1;

    const int singles = 300;
    std::vector<double> latencies;
    for (int i = 0; i < singles; ++i) {
        std::promise<Result<void>> done;
        auto t0 = Clock::now();
        signer.append(test::recordBytes("single_" + std::to_string(i)),
                      [&](Result<void> r) { done.set_value(r); });
        if (!done.get_future().get().ok()) return 1;
        latencies.push_back(ms(Clock::now() - t0));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("single append (%d): median %.2f ms, p99 %.2f ms\n", singles,
                latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);

    std::promise<void> last;
    int failures = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < burst; ++i) {
        signer.append(test::recordBytes("burst_" + std::to_string(i)), [&, i](Result<void> r) {
            if (!r) ++failures;
            if (i == burst - 1) last.set_value();
        });
    }
    last.get_future().wait();
    double total = ms(Clock::now() - t0);
    std::printf("burst of %d appends: %.0f ms (%.2f ms per record), %d failures\n", burst, total,
                total / burst, failures);
    return failures == 0 ? 0 : 1;
}
