// Signing in the TPM against signing in software, through the signer as the relay uses it:
// single records one after the other (median and 99th percentile from the append to its
// completion, which includes the ledger line and the summary) and a burst of records accepted
// at once (counts signed per second while the signer's queue drains). The TPM is swtpm on a
// Unix socket; real chips are far slower (single-digit signatures per second on many), which
// is why signing has its own queue and counting never waits for it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "attest/SoftwareAttestation.h"
#include "attest/tpm/TPMAttestation.h"
#include "ledger/LedgerLines.h"
#include "ledger/Signer.h"
#include "support/SoftwareTPM.h"
#include "support/TempDir.h"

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
    Signer signer(queue, dirs, settings, service);
    std::promise<Result<void>> started;
    signer.start([&](Result<void> r) { started.set_value(r); });
    auto outcome = started.get_future().get();
    if (!outcome) {
        std::printf("%s: %s\n", name, outcome.error().description.c_str());
        return false;
    }

    const int singles = 200;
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

    const int burst = 500;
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
    {
        test::TempDir home;
        std::filesystem::create_directories(home / "tpm");
        test::SoftwareTPM tpm(home / "tpm");
        std::string reason;
        if (!tpm.start(&reason)) {
            std::printf("swtpm: %s\n", reason.c_str());
            return 1;
        }
        ok &= run(
            "TPM (swtpm)", home,
            std::make_shared<TPMAttestation>(KeyStore(Directories::underHome(home.path()).keyStore),
                                             test::kAppId, tpm.tcti()));
    }
    return ok ? 0 : 1;
}
