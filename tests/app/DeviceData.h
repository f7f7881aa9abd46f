#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "attest/KeyStore.h"
#include "attest/SoftwareAttestation.h"
#include "ledger/Signer.h"
#include "platform/Directories.h"
#include "platform/Settings.h"
#include "support/TempDir.h"
#include "usage/Record.h"

namespace quillmeter::test {

// A data directory made by the real signer with the software attestation, in a temporary
// HOME: what `verify` and `report` read.
class DeviceData {
  public:
    DeviceData() {
        settings.teamId = "QUILLMETER";
        settings.bundleId = "org.quillmeter.Quillmeter";
        settings.attestationTag = "quillmeter-attest:";
    }

    TempDir home;
    Directories dirs = Directories::underHome(home.path());
    Settings settings = Settings::compiled("/nonexistent");

    // Starts a signer, signs `records` (Record encodings) in order, and stops it.
    void sign(const std::vector<std::string>& records) {
        SerialQueue queue("quillmeter.signer");
        auto service = std::make_shared<SoftwareAttestation>(KeyStore(dirs.keyStore),
                                                             settings.appIdentifier());
        Signer signer(queue, dirs, settings, service);
        wait([&](Signer::Completion done) { signer.start(std::move(done)); });
        for (const std::string& r : records) {
            wait([&](Signer::Completion done) { signer.append(r, std::move(done)); });
        }
    }

    static std::string record(const std::string& msgId, const std::string& date,
                              const std::string& model, std::int64_t input, std::int64_t output,
                              std::int64_t cacheRead = 0, std::int64_t cacheWrite = 0) {
        Record r;
        r.msgId = msgId;
        r.model = model;
        r.date = date;
        r.inputTokens = input;
        r.outputTokens = output;
        r.cacheReadInputTokens = cacheRead;
        r.cacheCreationInputTokens = cacheWrite;
        return *r.encoded();
    }

    // Four records over two days and two models.
    void signStandard() {
        sign({record("msg_1", "Tue, 15 Dec 2026 09:00:00 GMT", "claude-sonnet-4-5-20250929", 1200,
                     340, 50000, 2000),
              record("msg_2", "Tue, 15 Dec 2026 23:30:00 GMT", "gpt-5-codex", 800, 120, 4000),
              record("msg_3", "Wed, 16 Dec 2026 08:00:00 GMT", "claude-sonnet-4-5-20250929", 10, 20,
                     300, 40),
              record("msg_4", "Wed, 16 Dec 2026 09:15:00 GMT", "mystery-model", 7, 8, 9, 10)});
    }

    std::filesystem::path data() const { return dirs.data; }
    std::string read(const std::string& name) const {
        return home.read(std::filesystem::relative(dirs.data / name, home.path()).string());
    }
    void write(const std::string& name, const std::string& bytes) const {
        home.write(std::filesystem::relative(dirs.data / name, home.path()).string(), bytes);
    }

  private:
    static void wait(const std::function<void(Signer::Completion)>& call) {
        std::promise<Result<void>> promise;
        auto future = promise.get_future();
        call([&](Result<void> r) { promise.set_value(std::move(r)); });
        Result<void> r = future.get();
        if (!r) throw std::runtime_error(r.error().description);
    }
};

}  // namespace quillmeter::test
