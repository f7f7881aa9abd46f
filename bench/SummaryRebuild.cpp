// A full summary rebuild over a 100,000-line ledger, as lines per second, against the ECDSA
// P-256 verifications per second that OpenSSL does on this machine in the same run. Each
// ledger line costs one signature check plus decoding; the target is a ratio of at least 0.8.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <span>

#include "attest/SoftwareAttestation.h"
#include "ledger/LedgerLines.h"
#include "ledger/Signer.h"
#include "platform/Files.h"
#include "support/TempDir.h"

using namespace quillmeter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 100000;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// OpenSSL alone: a prepared verification context and a precomputed digest, the cheapest way
// OpenSSL verifies. Gives the seconds taken by `n` verifications.
struct Baseline {
    std::string digest = Crypto::sha256Bytes("message");
    unsigned char sig[80];
    size_t sigLen = sizeof sig;
    EVP_PKEY_CTX* ctx = nullptr;

    Baseline(EVP_PKEY* priv, EVP_PKEY* pub) {
        EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(priv, nullptr);
        EVP_PKEY_sign_init(sctx);
        EVP_PKEY_sign(sctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(digest.data()),
                      32);
        EVP_PKEY_CTX_free(sctx);
        ctx = EVP_PKEY_CTX_new(pub, nullptr);
        EVP_PKEY_verify_init(ctx);
    }
    ~Baseline() { EVP_PKEY_CTX_free(ctx); }

    double run(int n) {
        auto t0 = Clock::now();
        int ok = 0;
        for (int i = 0; i < n; ++i) {
            ok += EVP_PKEY_verify(ctx, sig, sigLen,
                                  reinterpret_cast<const unsigned char*>(digest.data()), 32);
        }
        if (ok != n) std::fprintf(stderr, "baseline verification failed\n");
        return seconds(Clock::now() - t0);
    }
};

// The mean time of the status displays' snapshot of the days of a month (every day the lines
// have, as the status window's 30 days ask), over `rounds` of them.
double snapshotSeconds(Signer& signer, int rounds) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::promise<void> p;
        signer.snapshot("2025-12-01", [&](Signer::Snapshot) { p.set_value(); });
        p.get_future().wait();
    }
    return seconds(Clock::now() - t0) / rounds;
}

Result<void> startSigner(Signer& signer) {
    std::promise<Result<void>> p;
    signer.start([&](Result<void> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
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
    double emptySnapshot = 0;
    {
        Signer first(queue, dirs, settings, service);
        if (!startSigner(first).ok()) return 1;
        emptySnapshot = snapshotSeconds(first, 2000);
    }
    std::string keyId = *Files::read(dirs.data / "key-id");
    KeyStore store(dirs.keyStore);
    test::LineSigner device;
    auto loaded = store.loadKey(SoftwareAttestation::keyTag(keyId));
    if (!loaded.ok() || !loaded->has_value()) return 1;
    device.key = std::move(**loaded);
    PKey pub = device.publicKey();

    std::printf("signing %d ledger lines...\n", kLines);
    static const char* models[] = {"claude-sonnet-4", "claude-opus-4", "gpt-5-codex"};
    std::string ledger;
    std::vector<std::string> lines;
    lines.reserve(kLines);
    for (int i = 0; i < kLines; ++i) {
        char date[64];
        std::snprintf(date, sizeof date, "Mon, %02d Dec 2025 %02d:%02d:00 GMT", 1 + i % 28, i % 24,
                      i % 60);
        std::string record = test::recordBytes("msg_" + std::to_string(i), std::string(date),
                                               models[i % 3], 1000 + i, 200 + i % 77);
        lines.push_back(device.line(record, static_cast<std::uint32_t>(i + 2)));
        ledger += lines.back();
        ledger += '\n';
    }
    if (!Files::replace(dirs.data / "ledger.jsonl", ledger).ok()) return 1;
    std::printf("ledger: %d lines, %.1f MB\n", kLines, ledger.size() / 1e6);

    // The machine is shared, so its speed drifts: the summary's verification path and OpenSSL
    // alone are measured in alternating slices, and each rate is taken over all its slices.
    Baseline baseline(device.key.get(), pub.get());
    const int slices = 20;
    const int perSlice = kLines / slices;
    const int verifiesPerSlice = 1000;
    double baselineSeconds = 0;
    double summarySeconds = 0;
    Summary summary;
    for (int slice = 0; slice < slices; ++slice) {
        baselineSeconds += baseline.run(verifiesPerSlice);
        std::span<const std::string> part(lines.data() + slice * perSlice, perSlice);
        auto t0 = Clock::now();
        summary.add(part, pub.get(), test::kAppId);
        summarySeconds += seconds(Clock::now() - t0);
    }
    if (summary.records != kLines) {
        std::fprintf(stderr, "only %lld lines counted\n", static_cast<long long>(summary.records));
    }
    double verifyRate = slices * verifiesPerSlice / baselineSeconds;
    double summaryRate = kLines / summarySeconds;

    // The signer's full rebuild at start: file read, UTF-8 check, split, verification, history
    // snapshot, one summary assertion and the atomic summary write.
    auto service2 = std::make_shared<SoftwareAttestation>(KeyStore(dirs.keyStore), test::kAppId);
    Signer signer(queue, dirs, settings, service2);
    double before = baseline.run(3000);
    auto t0 = Clock::now();
    if (!startSigner(signer).ok()) return 1;
    double startSeconds = seconds(Clock::now() - t0);
    double after = baseline.run(3000);
    double startVerifyRate = 6000 / (before + after);
    double fullSnapshot = snapshotSeconds(signer, 2000);

    std::printf("OpenSSL P-256 verify, alone:       %8.0f /s\n", verifyRate);
    std::printf("Summary over 100,000 lines:        %8.0f lines/s  (%.2f s)  ratio %.2f\n",
                summaryRate, summarySeconds, summaryRate / verifyRate);
    std::printf(
        "Signer start, full rebuild:        %8.0f lines/s  (%.2f s)  ratio %.2f "
        "(OpenSSL around it: %.0f /s)\n",
        kLines / startSeconds, startSeconds, kLines / startSeconds / startVerifyRate,
        startVerifyRate);
    std::printf("Status snapshot, empty ledger:     %8.1f us\n", emptySnapshot * 1e6);
    std::printf("Status snapshot, 100,000 lines:    %8.1f us\n", fullSnapshot * 1e6);
    return 0;
}
