#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "LedgerLines.h"
#include "attest/AttestationObject.h"
#include "attest/CBOR.h"
#include "attest/SoftwareAttestation.h"
#include "ledger/Signer.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Log.h"
#include "support/AssertionCounter.h"
#include "support/ParsedJSON.h"
#include "support/Program.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

// The software service with failures on demand, a count of assertions, and a gate that holds
// the next assertion until the test opens it.
class FakeService : public AttestationService {
  public:
    explicit FakeService(KeyStore store) : real_(std::move(store), test::kAppId) {}

    bool supported = true;
    std::atomic<bool> failKeys{false};
    std::atomic<bool> failAssertions{false};
    std::atomic<int> assertions{0};

    bool isSupported() override { return supported && real_.isSupported(); }
    Result<std::string> generateKey() override {
        if (failKeys) return fail("key generation refused");
        return real_.generateKey();
    }
    Result<std::string> attestKey(std::string_view keyId, std::string_view hash) override {
        return real_.attestKey(keyId, hash);
    }
    Result<std::string> generateAssertion(std::string_view keyId, std::string_view hash) override {
        {
            std::unique_lock lock(m_);
            if (gated_) {
                held_ = true;
                cv_.notify_all();
                cv_.wait(lock, [&] { return !gated_; });
                held_ = false;
            }
        }
        ++assertions;
        if (failAssertions) return fail("assertion refused");
        return real_.generateAssertion(keyId, hash);
    }

    Result<bool> raiseCounter(std::string_view keyId, std::uint32_t atLeast) override {
        return real_.raiseCounter(keyId, atLeast);
    }

    void closeGate() {
        std::lock_guard lock(m_);
        gated_ = true;
    }
    void waitUntilHeld() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return held_; });
    }
    void openGate() {
        std::lock_guard lock(m_);
        gated_ = false;
        cv_.notify_all();
    }

  private:
    SoftwareAttestation real_;
    std::mutex m_;
    std::condition_variable cv_;
    bool gated_ = false;
    bool held_ = false;
};

class SignerTest : public ::testing::Test {
  protected:
    test::TempDir home;
    Directories dirs = Directories::underHome(home.path());
    Settings settings = [] {
        Settings s = Settings::compiled("/nonexistent");
        s.teamId = "QUILLMETER";
        s.bundleId = "org.quillmeter.Quillmeter";
        return s;
    }();
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>(KeyStore(dirs.keyStore));
    SerialQueue queue{"quillmeter.signer"};

    std::unique_ptr<Signer> makeSigner() {
        return std::make_unique<Signer>(queue, dirs, settings, service);
    }

    static Result<void> wait(const std::function<void(Signer::Completion)>& call) {
        std::promise<Result<void>> promise;
        auto future = promise.get_future();
        call([&](Result<void> r) { promise.set_value(std::move(r)); });
        return future.get();
    }
    static Result<void> start(Signer& s) {
        return wait([&](Signer::Completion done) { s.start(std::move(done)); });
    }
    static Result<void> append(Signer& s, std::string record) {
        return wait([&](Signer::Completion done) { s.append(std::move(record), std::move(done)); });
    }
    static std::int64_t count(Signer& s) {
        std::promise<std::int64_t> promise;
        s.snapshot("1994-11-06", [&](Signer::Snapshot n) { promise.set_value(n.records); });
        return promise.get_future().get();
    }

    std::string file(const char* name) {
        return home.read(std::filesystem::relative(dirs.data / name, home.path()));
    }
    void writeFile(const char* name, const std::string& bytes) {
        home.write(std::filesystem::relative(dirs.data / name, home.path()), bytes);
    }
    std::vector<std::string> ledgerLines() {
        std::vector<std::string> lines;
        std::string all = file("ledger.jsonl");
        size_t start = 0;
        for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(all.substr(start, end - start));
        }
        if (start < all.size()) lines.push_back(all.substr(start));
        return lines;
    }

    // The summary file, checked against the stored attestation: its summary text as JSON.
    nlohmann::json verifiedSummary() {
        auto doc = JSON::parse(file("summary.json"));
        EXPECT_TRUE(doc);
        if (!doc) return {};
        EXPECT_EQ((*doc)["attestation"], file("attestation.b64"));
        EXPECT_EQ((*doc)["key_id"], file("key-id"));
        std::string text = (*doc)["summary"];
        auto point = AttestationObject::attestedKey(
            *Crypto::fromBase64((*doc)["attestation"].get<std::string>()));
        auto key = Crypto::p256FromPoint(*point);
        auto assertion = CBOR::decode(*Crypto::fromBase64((*doc)["assertion"].get<std::string>()));
        const std::string& authData = *(*assertion)["authenticatorData"]->bytes();
        EXPECT_TRUE(Crypto::verifySHA256(key->get(),
                                         Crypto::sha256Bytes(authData + Crypto::sha256Bytes(text)),
                                         *(*assertion)["signature"]->bytes()));
        return test::parsedJSON(text);
    }
};

TEST_F(SignerTest, StartCreatesAndAttestsTheKeyOnceAndSignsEveryRecord) {
    auto signer = makeSigner();
    ASSERT_TRUE(start(*signer).ok());
    std::string keyId = file("key-id");
    EXPECT_FALSE(keyId.empty());
    // The attestation's client data is the attestation tag followed by the key identifier.
    EXPECT_TRUE(AttestationObject::attestedKey(*Crypto::fromBase64(file("attestation.b64"))));
    EXPECT_EQ(verifiedSummary()["records"], 0);

    ASSERT_TRUE(append(*signer, test::recordBytes("a")).ok());
    ASSERT_TRUE(append(*signer, test::recordBytes("b/ü")).ok());
    EXPECT_EQ(count(*signer), 2);
    auto lines = ledgerLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(R"({"assertion":")", 0), 0u);
    EXPECT_EQ(Summary::Entry::decode(lines[1])->record, test::recordBytes("b/ü"));
    EXPECT_NE(lines[1].find("b/ü"), std::string::npos);  // "/" and UTF-8 stand unescaped
    auto summary = verifiedSummary();
    EXPECT_EQ(summary["records"], 2);
    EXPECT_EQ(summary["days"]["1994-11-06"]["claude-sonnet-4"]["input_tokens"], 20);

    // A later start reuses the key and counts the ledger.
    signer.reset();
    auto again = makeSigner();
    ASSERT_TRUE(start(*again).ok());
    EXPECT_EQ(file("key-id"), keyId);
    EXPECT_EQ(count(*again), 2);
    EXPECT_EQ(verifiedSummary()["records"], 2);
}

TEST_F(SignerTest, ABurstIsWrittenInCallOrderWithOneSummaryWrite) {
    auto signer = makeSigner();
    ASSERT_TRUE(start(*signer).ok());
    int before = service->assertions;

    service->closeGate();
    std::vector<std::future<Result<void>>> outcomes;
    for (const char* id : {"first", "second", "third"}) {
        auto promise = std::make_shared<std::promise<Result<void>>>();
        outcomes.push_back(promise->get_future());
        signer->append(test::recordBytes(id), [promise](Result<void> r) { promise->set_value(r); });
        if (outcomes.size() == 1) service->waitUntilHeld();  // the first is signing
    }
    service->openGate();
    for (auto& o : outcomes) EXPECT_TRUE(o.get().ok());

    EXPECT_EQ(service->assertions - before, 4);  // three records, one summary
    auto lines = ledgerLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("first"), std::string::npos);
    EXPECT_NE(lines[1].find("second"), std::string::npos);
    EXPECT_NE(lines[2].find("third"), std::string::npos);
    EXPECT_EQ(verifiedSummary()["records"], 3);

    // An append alone writes the summary at once.
    before = service->assertions;
    ASSERT_TRUE(append(*signer, test::recordBytes("fourth")).ok());
    EXPECT_EQ(service->assertions - before, 2);
    EXPECT_EQ(verifiedSummary()["records"], 4);
}

TEST_F(SignerTest, RepairsALastLineThatLostItsLineFeed) {
    auto signer = makeSigner();
    ASSERT_TRUE(start(*signer).ok());
    ASSERT_TRUE(append(*signer, test::recordBytes("a")).ok());
    std::string cut = ledgerLines()[0];
    cut.resize(cut.size() / 2);
    writeFile("ledger.jsonl", file("ledger.jsonl") + cut);  // an interrupted write

    ASSERT_TRUE(append(*signer, test::recordBytes("b")).ok());
    auto lines = ledgerLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], cut);
    EXPECT_EQ(count(*signer), 2);  // counted at start, then per appended line
    auto summary = verifiedSummary();
    EXPECT_EQ(summary["records"], 2);
    EXPECT_EQ(summary["skipped"], 1);

    // The separator was counted with the line: the next append still finds the sizes equal
    // and only adds its own line, so an in-place edit of an old line goes unnoticed.
    std::string all = file("ledger.jsonl");
    all[all.find("msg_id") + 3] = 'X';
    writeFile("ledger.jsonl", all);
    ASSERT_TRUE(append(*signer, test::recordBytes("c")).ok());
    EXPECT_EQ(verifiedSummary()["records"], 3);
    // A change of size is noticed: a fresh start rebuilds and skips the edited line.
    signer.reset();
    auto again = makeSigner();
    ASSERT_TRUE(start(*again).ok());
    EXPECT_EQ(verifiedSummary()["records"], 2);
    EXPECT_EQ(count(*again), 4);
}

TEST_F(SignerTest, ALedgerDeletedWhileRunningStartsAfresh) {
    auto signer = makeSigner();
    ASSERT_TRUE(start(*signer).ok());
    ASSERT_TRUE(append(*signer, test::recordBytes("a")).ok());
    ASSERT_TRUE(append(*signer, test::recordBytes("b")).ok());
    std::filesystem::remove(dirs.data / "ledger.jsonl");
    ASSERT_TRUE(append(*signer, test::recordBytes("c")).ok());
    EXPECT_EQ(ledgerLines().size(), 1u);
    EXPECT_EQ(verifiedSummary()["records"], 1);
}

// A counter file that lost values the key had already issued: a fresh start raises it above
// every counter in the ledger and summary.json before signing, so no record is taken for a
// replay.
TEST_F(SignerTest, ACounterFileThatWentBackIsRaisedAboveTheFiles) {
    struct Case {
        const char* name;
        bool restoreOlderCopy;  // else the counter file is deleted
        bool tamperSummary;     // summary.json's assertion is not this key's: it cannot raise
    };
    const Case cases[] = {
        {"restored from an older copy", true, false},
        {"deleted", false, false},
        {"deleted, with a forged summary.json", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dirs.data);
        std::filesystem::remove_all(dirs.keyStore);
        std::shared_ptr<FakeService> first = std::make_shared<FakeService>(KeyStore(dirs.keyStore));
        auto signer = std::make_unique<Signer>(queue, dirs, settings, first);
        ASSERT_TRUE(start(*signer).ok());
        ASSERT_TRUE(append(*signer, test::recordBytes("a")).ok());
        std::string keyId = file("key-id");
        auto counterFile = KeyStore(dirs.keyStore).itemPath(SoftwareAttestation::counterTag(keyId));
        std::string backup = *Files::read(counterFile);
        ASSERT_TRUE(append(*signer, test::recordBytes("b")).ok());
        ASSERT_TRUE(append(*signer, test::recordBytes("c")).ok());
        signer.reset();
        first.reset();

        if (c.restoreOlderCopy) {
            ASSERT_TRUE(Files::replace(counterFile, backup));
        } else {
            std::filesystem::remove(counterFile);
        }
        std::uint32_t summaryCounter = 0;
        if (c.tamperSummary) {
            // A valid-looking summary.json whose assertion was made by another key, with a
            // counter near the end: it must not spend the key's counters.
            test::LineSigner stranger;
            auto doc = test::parsedJSON(file("summary.json"));
            doc["assertion"] = Crypto::base64(stranger.assertion(doc["summary"], 0xFFFFFFF0));
            writeFile("summary.json", doc.dump());
        } else {
            summaryCounter =
                test::assertionCounter(test::parsedJSON(file("summary.json"))["assertion"]);
        }

        std::vector<std::string> logged;
        Log::Capture capture([&](std::string_view line) { logged.emplace_back(line); });
        auto again = std::make_unique<Signer>(
            queue, dirs, settings, std::make_shared<FakeService>(KeyStore(dirs.keyStore)));
        ASSERT_TRUE(start(*again).ok());
        ASSERT_TRUE(append(*again, test::recordBytes("d")).ok());
        again.reset();

        std::uint32_t previous = 0;
        for (const std::string& line : ledgerLines()) {
            std::uint32_t counter = test::assertionCounter(Summary::Entry::decode(line)->assertion);
            EXPECT_GT(counter, previous);
            previous = counter;
        }
        EXPECT_GT(previous, summaryCounter);
        auto summary = verifiedSummary();
        EXPECT_EQ(summary["records"], 4);
        EXPECT_EQ(summary["skipped"], 0);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_TRUE(logged[0].starts_with("quillmeter sign: ")) << logged[0];
    }

    // A counter that is where it should be is left alone, without a log line.
    std::vector<std::string> logged;
    Log::Capture capture([&](std::string_view line) { logged.emplace_back(line); });
    auto signer = makeSigner();
    ASSERT_TRUE(start(*signer).ok());
    EXPECT_TRUE(logged.empty());
}

// Records whose ledger append fails wait in memory and are written, in order, by the next
// append or by the retry; the failure names the ledger. The ledger is made unwritable by
// putting a directory in its place (a file's mode does not stop root).
TEST_F(SignerTest, RecordsThatCannotBeAppendedWaitAndKeepTheirOrder) {
    auto signer = makeSigner();
    ASSERT_TRUE(start(*signer).ok());
    const std::filesystem::path ledger = dirs.data / "ledger.jsonl";
    const std::filesystem::path aside = dirs.data / "ledger.aside";
    auto block = [&] {
        std::filesystem::rename(ledger, aside);
        std::filesystem::create_directory(ledger);
    };
    auto unblock = [&] {
        std::filesystem::remove(ledger);
        std::filesystem::rename(aside, ledger);
    };
    auto ids = [&] {
        std::vector<std::string> out;
        std::uint32_t previous = 0;
        for (const std::string& line : ledgerLines()) {
            auto entry = Summary::Entry::decode(line);
            std::uint32_t counter = test::assertionCounter(entry->assertion);
            EXPECT_GT(counter, previous);
            previous = counter;
            out.push_back(Record::decode(entry->record)->msgId);
        }
        return out;
    };

    ASSERT_TRUE(append(*signer, test::recordBytes("a")).ok());
    block();
    for (const char* id : {"b", "c"}) {
        auto r = append(*signer, test::recordBytes(id));
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().description.find("ledger.jsonl"), std::string::npos)
            << r.error().description;
        EXPECT_EQ(r.error().description.find("summary.json"), std::string::npos)
            << r.error().description;
    }
    EXPECT_EQ(signer->countsWaiting(), 2u);
    unblock();
    // The next append writes the waiting lines first.
    ASSERT_TRUE(append(*signer, test::recordBytes("d")).ok());
    EXPECT_EQ(signer->countsWaiting(), 0u);
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(verifiedSummary()["records"], 4);
    EXPECT_EQ(count(*signer), 4);

    // With no append after it, the retry writes the waiting line.
    block();
    EXPECT_FALSE(append(*signer, test::recordBytes("e")).ok());
    unblock();
    EXPECT_TRUE(
        test::eventually([&] { return signer->countsWaiting() == 0; }, Signer::kRetryDelay * 3));
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(test::eventually([&] { return verifiedSummary()["records"] == 5; }));
}

// A key slower than the records (a TPM chip): past the queue's bound the records go to
// pending.jsonl at once, the caller never waiting, and are signed after those in memory, in
// call order; none is lost, and the file goes once it is signed. A file a crash left behind,
// with a line cut short, is signed after the next start.
TEST_F(SignerTest, RecordsPastTheQueuesBoundWaitInAFileInOrderAndNoneIsLost) {
    auto signer = std::make_unique<Signer>(queue, dirs, settings, service, 2);
    ASSERT_TRUE(start(*signer).ok());
    auto ids = [&] {
        std::vector<std::string> out;
        for (const std::string& line : ledgerLines()) {
            out.push_back(Record::decode(Summary::Entry::decode(line)->record)->msgId);
        }
        return out;
    };
    service->closeGate();
    std::vector<std::string> expected;
    std::atomic<int> completed{0};
    for (int i = 0; i < 7; ++i) {
        expected.push_back("r" + std::to_string(i));
        signer->append(test::recordBytes(expected.back()), [&](Result<void> r) {
            EXPECT_TRUE(r.ok());
            ++completed;
        });
        if (i == 0) service->waitUntilHeld();
    }
    // Two wait in memory (the one being signed among them); the other five are in the file,
    // already complete.
    EXPECT_EQ(completed, 5);
    const std::string pending = file("pending.jsonl");
    EXPECT_EQ(std::count(pending.begin(), pending.end(), '\n'), 5);
    service->openGate();
    ASSERT_TRUE(test::eventually([&] { return completed == 7 && ids().size() == 7; }));
    EXPECT_EQ(ids(), expected);
    ASSERT_TRUE(
        test::eventually([&] { return !std::filesystem::exists(dirs.data / "pending.jsonl"); }));
    EXPECT_TRUE(test::eventually([&] { return verifiedSummary()["records"] == 7; }));
    // Once the file is signed, records go through memory again.
    ASSERT_TRUE(append(*signer, test::recordBytes("r7")).ok());
    EXPECT_FALSE(std::filesystem::exists(dirs.data / "pending.jsonl"));

    signer.reset();
    writeFile("pending.jsonl", *JSON::compact(test::recordBytes("r8")) + "\n" +
                                   *JSON::compact(test::recordBytes("r9")) + "\n\"{\\\"cut");
    signer = makeSigner();
    ASSERT_TRUE(start(*signer).ok());
    ASSERT_TRUE(
        test::eventually([&] { return !std::filesystem::exists(dirs.data / "pending.jsonl"); }));
    expected.insert(expected.end(), {"r7", "r8", "r9"});
    EXPECT_EQ(ids(), expected);
}

// The status displays' view of the signer: counts and the totals per day and model from a day
// on, the ledger's and the imported history's, from memory even once the ledger cannot be read.
TEST_F(SignerTest, TheSnapshotGivesTheTotalsOfTheDaysAskedForFromMemory) {
    History::Days codex;
    codex["1994-11-06"]["gpt-5"] = Usage{100, 200, 0, 0};
    codex["1994-11-06"]["claude-sonnet-4"] = Usage{1000, 0, 0, 0};
    writeFile("history-codex.json", History::daysToJSON(codex).dump());
    auto signer = makeSigner();
    ASSERT_TRUE(start(*signer).ok());
    ASSERT_TRUE(append(*signer, test::recordBytes("a")).ok());
    ASSERT_TRUE(append(*signer, test::recordBytes("b")).ok());
    ASSERT_TRUE(
        append(*signer, test::recordBytes("c", "Mon, 07 Nov 1994 08:49:37 GMT", "claude-opus-4"))
            .ok());
    // A replay of "a" is in the ledger but not in the totals.
    ASSERT_TRUE(append(*signer, test::recordBytes("a")).ok());

    auto snapshot = [&](const char* day) {
        std::promise<Signer::Snapshot> promise;
        signer->snapshot(day, [&](Signer::Snapshot s) { promise.set_value(std::move(s)); });
        return promise.get_future().get();
    };
    Signer::Snapshot expected;
    expected.records = 4;
    expected.days["1994-11-06"]["claude-sonnet-4"] = Usage{1020, 40, 6, 8};
    expected.days["1994-11-06"]["gpt-5"] = Usage{100, 200, 0, 0};
    expected.days["1994-11-07"]["claude-opus-4"] = Usage{10, 20, 3, 4};
    EXPECT_EQ(snapshot("1994-11-01"), expected);
    expected.days.erase("1994-11-06");
    EXPECT_EQ(snapshot("1994-11-07"), expected);
    expected.days.clear();
    EXPECT_EQ(snapshot("2026-12-16"), expected);

    std::filesystem::remove(dirs.data / "ledger.jsonl");
    std::filesystem::create_directory(dirs.data / "ledger.jsonl");
    EXPECT_EQ(snapshot("1994-11-06").days.at("1994-11-06").size(), 2u);
}

TEST_F(SignerTest, RecordCountCountsNonEmptyLines) {
    writeFile("ledger.jsonl", "garbage\n\n{\"x\":1}\n\n");
    auto signer = makeSigner();
    ASSERT_TRUE(start(*signer).ok());
    EXPECT_EQ(count(*signer), 2);
    auto summary = verifiedSummary();
    EXPECT_EQ(summary["skipped"], 2);
    EXPECT_EQ(summary["records"], 0);
}

TEST_F(SignerTest, Failures) {
    // Before start: nothing is signed or written.
    {
        auto signer = makeSigner();
        auto r = append(*signer, test::recordBytes("a"));
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(is(r.error(), SignerError::notStarted));
        EXPECT_FALSE(std::filesystem::exists(dirs.data / "ledger.jsonl"));
    }
    // Unsupported: start fails before anything is written.
    service->supported = false;
    {
        auto signer = makeSigner();
        auto r = start(*signer);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(is(r.error(), SignerError::unsupported));
        EXPECT_EQ(r.error().description, "unsupported");
        EXPECT_FALSE(std::filesystem::exists(dirs.data / "key-id"));
    }
    service->supported = true;
    // Key generation fails: no key-id, so the next start tries again.
    service->failKeys = true;
    {
        auto signer = makeSigner();
        auto r = start(*signer);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().description, "key generation refused");
        EXPECT_FALSE(std::filesystem::exists(dirs.data / "key-id"));
    }
    service->failKeys = false;
    auto signer = makeSigner();
    ASSERT_TRUE(start(*signer).ok());

    // An assertion refused for a record: no line, the summary is still written.
    service->failAssertions = true;
    auto r = append(*signer, test::recordBytes("a"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().description, "assertion refused");
    EXPECT_EQ(file("ledger.jsonl"), "");
    service->failAssertions = false;

    // An attestation with a line feed added: records are still signed and appended, but every
    // summary write fails with badAttestation.
    std::string attestation = file("attestation.b64");
    writeFile("attestation.b64", attestation + "\n");
    r = append(*signer, test::recordBytes("b"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), SignerError::badAttestation));
    EXPECT_EQ(ledgerLines().size(), 1u);
    EXPECT_EQ(count(*signer), 1);

    // Not a certificate inside: badAttestation as well.
    writeFile("attestation.b64", Crypto::base64("\xa0"));
    EXPECT_TRUE(is(append(*signer, test::recordBytes("c")).error(), SignerError::badAttestation));

    // An unreadable attestation while "key-id" exists: start fails with the read error and
    // the key stays.
    std::filesystem::remove(dirs.data / "attestation.b64");
    std::string keyId = file("key-id");
    signer.reset();
    signer = makeSigner();
    r = start(*signer);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().description.find("attestation.b64"), std::string::npos);
    EXPECT_EQ(file("key-id"), keyId);

    // A key identifier with a line feed added by hand: every assertion fails.
    writeFile("attestation.b64", attestation);
    writeFile("key-id", keyId + "\n");
    signer.reset();
    signer = makeSigner();
    EXPECT_FALSE(start(*signer).ok());
    EXPECT_FALSE(append(*signer, test::recordBytes("d")).ok());
    EXPECT_EQ(ledgerLines().size(), 2u);

    // A missing key identifier makes a new key and overwrites both key files.
    std::filesystem::remove(dirs.data / "key-id");
    signer.reset();
    signer = makeSigner();
    ASSERT_TRUE(start(*signer).ok());
    EXPECT_NE(file("key-id"), keyId);
    EXPECT_NE(file("attestation.b64"), attestation);
    // The old key's lines no longer verify under the new key.
    EXPECT_EQ(verifiedSummary()["skipped"], 2);
}

}  // namespace
}  // namespace quillmeter
