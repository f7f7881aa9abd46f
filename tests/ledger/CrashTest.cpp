// A process killed (SIGKILL) in the middle of a burst of appends, then started again: every
// complete ledger line verifies, none is interleaved or corrupted, no assertion counter is
// issued twice, and the rebuilt summary counts every complete line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "LedgerLines.h"
#include "attest/AttestationObject.h"
#include "attest/CBOR.h"
#include "attest/SoftwareAttestation.h"
#include "ledger/Signer.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "support/AssertionCounter.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

Settings testSettings() {
    Settings s = Settings::compiled("/nonexistent");
    s.teamId = "QUILLMETER";
    s.bundleId = "org.quillmeter.Quillmeter";
    return s;
}

// Runs in the child: appends bursts of records until killed.
[[noreturn]] void appendForever(const Directories& dirs, int round) {
    auto service = std::make_shared<SoftwareAttestation>(KeyStore(dirs.keyStore), test::kAppId);
    SerialQueue queue("quillmeter.signer");
    Signer signer(queue, dirs, testSettings(), service);
    std::promise<Result<void>> started;
    signer.start([&](Result<void> r) { started.set_value(r); });
    if (!started.get_future().get().ok()) _exit(2);
    for (int burst = 0;; ++burst) {
        std::promise<void> last;
        for (int i = 0; i < 16; ++i) {
            std::string id =
                "r" + std::to_string(round) + "-" + std::to_string(burst) + "-" + std::to_string(i);
            if (i < 15) {
                signer.append(test::recordBytes(id));
            } else {
                signer.append(test::recordBytes(id), [&](Result<void>) { last.set_value(); });
            }
        }
        last.get_future().wait();
    }
}

TEST(CrashTest, KilledInABurstOfAppendsLosesNothingComplete) {
    test::TempDir home;
    Directories dirs = Directories::underHome(home.path());
    const auto ledger = dirs.data / "ledger.jsonl";

    for (int round = 0; round < 2; ++round) {
        size_t before = Files::read(ledger).ok() ? Files::read(ledger)->size() : 0;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) appendForever(dirs, round);
        // Let it write some lines, then kill it wherever it is.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            auto bytes = Files::read(ledger);
            if (bytes.ok() && bytes->size() > before + 40 * 400) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child wrote nothing";
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
        }
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    }

    // Every complete line is a whole, valid line with a counter above every earlier one.
    std::string bytes = *Files::read(ledger);
    std::vector<std::string> complete;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        complete.push_back(bytes.substr(start, end - start));
    }
    ASSERT_GE(complete.size(), 60u);
    std::uint32_t last = 0;
    for (const std::string& line : complete) {
        auto entry = Summary::Entry::decode(line);
        ASSERT_TRUE(entry) << line;
        std::uint32_t counter = test::assertionCounter(entry->assertion);
        EXPECT_GT(counter, last);
        last = counter;
    }
    auto attestation = Crypto::fromBase64(*Files::read(dirs.data / "attestation.b64"));
    auto key = Crypto::p256FromPoint(*AttestationObject::attestedKey(*attestation));
    Summary direct(complete, key->get(), test::kAppId);
    EXPECT_EQ(direct.records, static_cast<std::int64_t>(complete.size()));
    EXPECT_EQ(direct.skipped, 0);

    // Started again: the rebuilt summary counts every complete line, and the summary's own
    // assertion carries a counter never issued before.
    auto service = std::make_shared<SoftwareAttestation>(KeyStore(dirs.keyStore), test::kAppId);
    SerialQueue queue("quillmeter.signer");
    Signer signer(queue, dirs, testSettings(), service);
    std::promise<Result<void>> started;
    signer.start([&](Result<void> r) { started.set_value(r); });
    ASSERT_TRUE(started.get_future().get().ok());
    auto summaryFile = JSON::parse(*Files::read(dirs.data / "summary.json"));
    ASSERT_TRUE(summaryFile);
    auto summary = JSON::parse((*summaryFile)["summary"].get<std::string>());
    EXPECT_EQ((*summary)["records"], complete.size());
    bool partialTail = start < bytes.size();
    EXPECT_EQ((*summary)["skipped"], partialTail ? 1 : 0);
    EXPECT_GT(test::assertionCounter((*summaryFile)["assertion"].get<std::string>()), last);
}

}  // namespace
}  // namespace quillmeter
