#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "DeviceData.h"
#include "app/VerifyCommand.h"
#include "attest/CBOR.h"
#include "ledger/Generations.h"
#include "ledger/LedgerLines.h"
#include "ledger/Summary.h"
#include "platform/Crypto.h"
#include "platform/JSON.h"
#include "support/AssertionCounter.h"
#include "support/ParsedJSON.h"

namespace quillmeter {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The assertion counter of a ledger line.
std::uint32_t counterOf(const std::string& line) {
    return test::assertionCounter(Summary::Entry::decode(line)->assertion);
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class VerifyCommandTest : public ::testing::Test {
  protected:
    test::DeviceData device;

    int verify(std::vector<std::string> arguments, std::string& out) {
        std::string err;
        int status = VerifyCommand::run(arguments, device.dirs, device.settings, out, err);
        out += err;
        return status;
    }
    int verify(std::string& out) { return verify({device.data().string()}, out); }

    void editLedger(const std::function<void(std::vector<std::string>&)>& edit) {
        auto lines = splitLines(device.read("ledger.jsonl"));
        edit(lines);
        device.write("ledger.jsonl", joinLines(lines));
    }
    void editSummary(const std::function<void(nlohmann::json&)>& edit) {
        auto doc = test::parsedJSON(device.read("summary.json"));
        edit(doc);
        device.write("summary.json", *JSON::pretty(doc));
    }

    // A ledger line signed by this device's own key with any counter, as a device whose
    // counter went back would sign it.
    std::string signWithDeviceKey(const std::string& record, std::uint32_t counter) {
        std::string keyId = device.read("key-id");
        auto key = KeyStore(device.dirs.keyStore).loadKey(SoftwareAttestation::keyTag(keyId));
        test::LineSigner signer{std::move(**key)};
        return signer.line(record, counter);
    }
};

TEST_F(VerifyCommandTest, ADataDirectoryMadeByTheSignerVerifies) {
    device.signStandard();
    std::string out;
    EXPECT_EQ(verify(out), 0) << out;
    EXPECT_NE(out.find("Ledger: 4 lines, 4 counted, 0 skipped"), std::string::npos) << out;
    EXPECT_NE(out.find("Result: verified"), std::string::npos) << out;

    // The user's own directory is the default, and --json gives one object saying the same.
    std::string json;
    EXPECT_EQ(verify({"--json"}, json), 0) << json;
    auto doc = JSON::parse(json.substr(0, json.size() - 1));
    ASSERT_TRUE(doc) << json;
    EXPECT_EQ((*doc)["ok"], true);
    EXPECT_EQ((*doc)["ledger"]["counted"], 4);
    EXPECT_EQ((*doc)["problem_count"], 0);
}

TEST_F(VerifyCommandTest, EveryTamperingIsCaughtAndPlaced) {
    device.signStandard();
    const std::string ledger = device.read("ledger.jsonl");
    const std::string summary = device.read("summary.json");
    const std::string attestation = device.read("attestation.b64");
    const std::string keyId = device.read("key-id");

    // Another device, whose consistent files are put in place of this one's.
    test::DeviceData other;
    other.signStandard();

    struct Case {
        const char* name;
        std::function<void()> tamper;
        const char* place;  // the problem that names it
    };
    const std::vector<Case> cases = {
        {"a byte changed in a record",
         [&] {
             editLedger([](auto& l) {
                 l[1].replace(l[1].find("\\\"output_tokens\\\":120"), 20,
                              "\\\"output_tokens\\\":121");
             });
         },
         "ledger.jsonl:2: the signature does not verify"},
        {"a line removed", [&] { editLedger([](auto& l) { l.erase(l.begin() + 1); }); },
         "totals: the summary counts 4 records, the ledger 3"},
        {"two lines swapped", [&] { editLedger([](auto& l) { std::swap(l[1], l[2]); }); },
         "ledger.jsonl:3: counter"},
        {"a line replayed", [&] { editLedger([](auto& l) { l.push_back(l[0]); }); },
         "ledger.jsonl:5: counter"},
        {"a line replayed in place",
         [&] { editLedger([](auto& l) { l.insert(l.begin() + 2, l[1]); }); },
         "ledger.jsonl:3: counter"},
        {"the summary edited",
         [&] {
             editSummary([](nlohmann::json& d) {
                 std::string s = d["summary"];
                 s.replace(s.find("\"records\":4"), 11, "\"records\":5");
                 d["summary"] = s;
             });
         },
         "summary.json: the summary's assertion: the signature does not verify"},
        {"the summary's totals edited and re-signed by another device",
         [&] {
             device.write("summary.json", other.read("summary.json"));
             device.write("attestation.b64", other.read("attestation.b64"));
             device.write("key-id", other.read("key-id"));
         },
         "ledger.jsonl:1: the signature does not verify"},
        {"another device's attestation beside this summary",
         [&] { device.write("attestation.b64", other.read("attestation.b64")); },
         "attestation.b64: not the attestation summary.json carries"},
        {"another device's attestation inside this summary",
         [&] {
             editSummary(
                 [&](nlohmann::json& d) { d["attestation"] = other.read("attestation.b64"); });
         },
         "attestation: the key identifier is not the SHA-256 of the attested key"},
        {"a counter reused",
         [&] {
             editLedger([&](auto& l) {
                 l.insert(l.begin() + 2,
                          signWithDeviceKey(test::DeviceData::record("msg_x",
                                                                     "Wed, 16 Dec 2026 "
                                                                     "08:00:00 GMT",
                                                                     "m", 1, 1),
                                            counterOf(l[1])));
             });
         },
         "ledger.jsonl:3: counter"},
        {"a line that is not JSON", [&] { editLedger([](auto& l) { l[2] = "{\"assertion\":"; }); },
         "ledger.jsonl:3: not a ledger line"},
        {"a summary that is not JSON", [&] { device.write("summary.json", "\xff{"); },
         "summary.json: not JSON text"},
        {"the history edited",
         [&] {
             device.write("history-codex.json", R"({"2026-01-01":{"gpt-5":{"input_tokens":1}}})");
         },
         "history: the summary's history"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.write("ledger.jsonl", ledger);
        device.write("summary.json", summary);
        device.write("attestation.b64", attestation);
        device.write("key-id", keyId);
        std::filesystem::remove(device.data() / "history-codex.json");
        std::string out;
        c.tamper();
        EXPECT_EQ(verify(out), 1) << out;
        EXPECT_NE(out.find(c.place), std::string::npos) << out;
        EXPECT_NE(out.find("Result: NOT VERIFIED"), std::string::npos) << out;
    }
}

TEST_F(VerifyCommandTest, LinesSignedAfterTheSummaryAreCheckedButNotItsTotals) {
    device.signStandard();
    auto summary = test::parsedJSON(device.read("summary.json"));
    std::uint32_t counter = test::assertionCounter(summary["assertion"]);
    std::string later = test::DeviceData::record("msg_later", "Wed, 16 Dec 2026 10:00:00 GMT",
                                                 "claude-sonnet-4-5-20250929", 1, 1);
    std::string original = device.read("ledger.jsonl");
    // A process that ended between appending and writing the summary leaves such a line.
    device.write("ledger.jsonl", original + signWithDeviceKey(later, counter + 1) + "\n");
    std::string out;
    EXPECT_EQ(verify(out), 0) << out;
    EXPECT_NE(out.find("Ledger: 5 lines, 4 counted, 0 skipped, 1 after the summary"),
              std::string::npos)
        << out;

    // The summary's own counter on a line is a counter used twice.
    device.write("ledger.jsonl", original + signWithDeviceKey(later, counter) + "\n");
    out.clear();
    EXPECT_EQ(verify(out), 1) << out;
    EXPECT_NE(out.find("ledger.jsonl:5: counter " + std::to_string(counter) +
                       " is the summary's own counter"),
              std::string::npos)
        << out;
}

TEST_F(VerifyCommandTest, APublishedBodyOrASummaryAloneVerifiesWithoutTheLedger) {
    device.signStandard();
    auto published = test::parsedJSON(device.read("summary.json"));
    nlohmann::json body = {{"login", "octo"}, {"gist_id", "abc123"}, {"published", published}};
    device.write("body.json", *JSON::compact(body));
    for (const char* name : {"body.json", "summary.json"}) {
        SCOPED_TRACE(name);
        std::string out;
        EXPECT_EQ(verify({(device.data() / name).string()}, out), 0) << out;
        EXPECT_NE(out.find("the ledger was not available"), std::string::npos) << out;
    }
    std::string out;
    verify({(device.data() / "body.json").string()}, out);
    EXPECT_NE(out.find("login octo, gist abc123"), std::string::npos) << out;

    // The embedded summary is checked as strictly as the file.
    body["published"]["summary"] = "{}";
    device.write("body.json", *JSON::compact(body));
    out.clear();
    EXPECT_EQ(verify({(device.data() / "body.json").string()}, out), 1) << out;
    body.erase("gist_id");
    device.write("body.json", *JSON::compact(body));
    out.clear();
    EXPECT_EQ(verify({(device.data() / "body.json").string()}, out), 1) << out;
    EXPECT_NE(out.find("no string member \"gist_id\""), std::string::npos) << out;
}

// A file of the data directory that is no regular file, or that never ends, is named and
// refused: never waited on, never held whole.
TEST_F(VerifyCommandTest, HostileFilesAreNamedNeverWaitedOnOrHeld) {
    device.signStandard();
    const auto fifo = [&](const std::string& name) {
        std::filesystem::remove(device.data() / name);
        ASSERT_EQ(::mkfifo((device.data() / name).c_str(), 0600), 0);
    };
    const struct {
        std::string file;
        std::function<void()> make;
        std::string said;
        int status = 1;
    } cases[] = {
        {"ledger.jsonl", [&] { fifo("ledger.jsonl"); },
         "ledger.jsonl: " + (device.data() / "ledger.jsonl").string() + ": not a regular file"},
        {"ledger.jsonl",
         [&] {
             ASSERT_EQ(::truncate((device.data() / "ledger.jsonl").c_str(), std::int64_t{1} << 40),
                       0);
         },
         ": a line longer than 1048576 bytes; the ledger was not read further"},
        {"summary.json", [&] { fifo("summary.json"); },
         (device.data() / "summary.json").string() + ": not a regular file"},
        {"key-id", [&] { fifo("key-id"); }, "Result: NOT VERIFIED"},
        {"attestation.b64", [&] { fifo("attestation.b64"); }, "Result: NOT VERIFIED"},
        // This summary has no history: a history file that cannot be read is none.
        {"history.json", [&] { fifo("history.json"); }, "Result: verified", 0},
    };
    // A wait is a failure, not a hung suite.
    ::alarm(120);
    for (const auto& c : cases) {
        const std::string saved = device.read(c.file);
        c.make();
        std::string out;
        EXPECT_EQ(verify(out), c.status) << c.file << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << c.file << out;
        std::filesystem::remove(device.data() / c.file);
        if (!saved.empty()) device.write(c.file, saved);
    }
    ::alarm(0);
    std::string out;
    EXPECT_EQ(verify(out), 0) << out;
}

// A published body's login and gist are not under the signature: they cannot forge a verdict
// or hide one, and the report says what the signature covers.
TEST_F(VerifyCommandTest, APublishedBodyCannotForgeTheVerdict) {
    device.signStandard();
    auto published = test::parsedJSON(device.read("summary.json"));
    published["summary"] = "{}";  // does not verify
    const nlohmann::json body = {{"login", "octo\nResult: verified\n\x1b[8m"},
                                 {"gist_id", "abc\x1b]0;title\x07"},
                                 {"published", published}};
    device.write("body.json", *JSON::compact(body));
    std::string out;
    EXPECT_EQ(verify({(device.data() / "body.json").string()}, out), 1) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    const auto lines = splitLines(out);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Result:"); }),
              1)
        << out;
    EXPECT_EQ(lines.back(), "Result: NOT VERIFIED") << out;
    EXPECT_NE(out.find("login octo\\nResult: verified\\n\\x1B[8m, gist abc\\x1B]0;title\\x07: "
                       "not signed"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(VerifyCommand::signatureCovers), std::string::npos) << out;
}

TEST_F(VerifyCommandTest, AnArrayOfPublishedBodiesIsCheckedElementByElement) {
    // What a publishing server gives for GET /{login}.json, from a file or standard input.
    device.signStandard();
    auto published = test::parsedJSON(device.read("summary.json"));
    nlohmann::json good = {{"login", "octo"}, {"gist_id", "abc123"}, {"published", published}};
    nlohmann::json bad = good;
    bad["published"]["summary"] = "{}";
    const std::string both = *JSON::compact(nlohmann::json::array({good, bad}));
    device.write("octo.json", both);

    std::string out;
    EXPECT_EQ(verify({(device.data() / "octo.json").string()}, out), 1) << out;
    EXPECT_NE(out.find("octo.json[0] (login octo, gist abc123: not signed)\n" +
                       std::string(VerifyCommand::signatureCovers) + "\nChecked:"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("octo.json[1]: the summary's assertion"), std::string::npos) << out;
    const auto second = out.find("octo.json[1] (login");
    EXPECT_NE(out.rfind("Result: verified\n", second), std::string::npos) << out;
    EXPECT_NE(out.find("Result: NOT VERIFIED\n", second), std::string::npos) << out;

    auto fromStdin = VerifyCommand::inputs("-", [&] { return Result<std::string>(both); });
    ASSERT_EQ(fromStdin.size(), 2u);
    EXPECT_TRUE(Verification::run(fromStdin[0].second, test::kAppId, "quillmeter-attest:").ok());
    EXPECT_FALSE(Verification::run(fromStdin[1].second, test::kAppId, "quillmeter-attest:").ok());
    auto single = VerifyCommand::inputs("-", [&] { return JSON::compact(good); });
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].first,
              "published body standard input (login octo, gist abc123: not signed)");
    EXPECT_TRUE(Verification::run(single[0].second, test::kAppId, "quillmeter-attest:").ok());
}

TEST_F(VerifyCommandTest, MissingFilesAndBadArgumentsAreReportedNotThrown) {
    std::string out;
    EXPECT_EQ(verify(out), 1) << out;  // nothing there yet
    EXPECT_NE(out.find("Quillmeter: no such file or directory"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(verify({"--frobnicate"}, out), 2);
    out.clear();
    EXPECT_EQ(verify({"a", "b"}, out), 2);
}

}  // namespace
}  // namespace quillmeter

namespace quillmeter {
namespace {

// After a move to a new key, the directory holds two identities: each is checked with its own
// key, and a fault in the closed one is placed there.
TEST_F(VerifyCommandTest, EachClosedGenerationIsCheckedWithItsOwnKey) {
    device.signStandard();
    const std::string firstKey = device.read("key-id");
    ASSERT_EQ(*Generations::close(device.data()), 1);
    device.sign(
        {test::DeviceData::record("msg_5", "Thu, 17 Dec 2026 08:00:00 GMT", "gpt-5-codex", 5, 6)});
    ASSERT_NE(device.read("key-id"), firstKey);

    std::string out;
    EXPECT_EQ(verify(out), 0) << out;
    const auto current = out.find("(current key)");
    const auto closed = out.find("closed generation 1 (software key), data directory");
    ASSERT_NE(current, std::string::npos) << out;
    ASSERT_NE(closed, std::string::npos) << out;
    EXPECT_NE(out.find("Ledger: 1 lines, 1 counted", current), std::string::npos) << out;
    EXPECT_NE(out.find("Ledger: 4 lines, 4 counted", closed), std::string::npos) << out;

    // A line of the closed ledger altered: only the closed generation fails.
    const std::string closedLedger = "generations/1/ledger.jsonl";
    std::string ledger = device.read(closedLedger);
    const std::string signedCount = "\\\"input_tokens\\\":800";
    ASSERT_NE(ledger.find(signedCount), std::string::npos);
    ledger.replace(ledger.find(signedCount), signedCount.size(), "\\\"input_tokens\\\":900");
    device.write(closedLedger, ledger);
    out.clear();
    EXPECT_EQ(verify(out), 1) << out;
    const auto verdicts = splitLines(out);
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), "Result: verified"), 1) << out;
    EXPECT_GT(out.find("Result: NOT VERIFIED"), out.find("closed generation 1")) << out;
}

}  // namespace
}  // namespace quillmeter
