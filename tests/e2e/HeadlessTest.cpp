// The real program, run headless with a temporary HOME inside a private network namespace
// where the production host names lead to a test upstream on port 443.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "attest/AttestationObject.h"
#include "attest/CBOR.h"
#include "e2e/ProgramFixture.h"
#include "ledger/Summary.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Settings.h"
#include "proxy/Proxy.h"
#include "support/AssertionCounter.h"
#include "support/EchoServer.h"
#include "support/Now.h"
#include "support/Program.h"
#include "support/Sandbox.h"
#include "support/SandboxedTests.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::TestClient;
using test::TestUpstream;

const std::string kCodexBody = R"({"model":"gpt-5","input":"hi","stream":true})";
const std::vector<std::string> kCompleted = {
    "event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
    "event: response.completed\ndata: "
    "{\"type\":\"response.completed\",\"response\":{\"id\":\"resp_e2e\","
    "\"object\":\"response\",\"model\":\"gpt-5\",\"usage\":{\"input_tokens\":100,\"output_tokens\":"
    "7}}}\n\n"};

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

class HeadlessTest : public test::ProgramFixture {
  protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        if (IsSkipped()) return;
        agentsToCount();
        upstream_.emplace(ca_, std::vector<std::string>{"api.anthropic.com", "chatgpt.com"}, 443);
        upstream_->respond([](const TestUpstream::Request& request) {
            auto r = request.target == "/backend-api/codex/responses"
                         ? TestUpstream::Response::eventStream(kCompleted)
                         : TestUpstream::Response::eventStream(
                               TestUpstream::messagesStream("msg_e2e", "claude-e2e", 12, 345));
            r.headers.push_back({"Date", test::httpDateNow()});
            r.headers.push_back({"request-id", "req_e2e"});
            return r;
        });
        program_.emplace(dir_ / "bundle");
        ca_.writeAnchors(program_->resources());
    }

    std::optional<TestUpstream> upstream_;
    std::optional<test::Program> program_;
};

TEST_F(HeadlessTest, CountsBothAgentsEndToEndAndRestoresThemOnQuit) {
    ASSERT_TRUE(program_->start({"--headless"}, environment()));
    ASSERT_TRUE(test::eventually([&] { return relayAnswers(); })) << program_->output();
    // A run on the terminal maps neither the desktop shell nor any of Qt.
    std::ifstream maps("/proc/" + std::to_string(program_->pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(mapped.find("/bin/quillmeter"), std::string::npos);
    EXPECT_EQ(mapped.find("libQt"), std::string::npos);
    EXPECT_EQ(mapped.find("quillmeter-desktop"), std::string::npos);
    // The stored switches were applied: both agents point here.
    ASSERT_TRUE(test::eventually([&] {
        return dir_.read("home/.claude/settings.json").find("HTTPS_PROXY") != std::string::npos &&
               dir_.read("home/.codex/config.toml").find("127.0.0.1:7777") != std::string::npos;
    })) << program_->output();

    // Codex through the relay.
    auto codex = TestClient::exchange(
        7777, "POST /chatgpt/codex/responses HTTP/1.1\r\nHost: 127.0.0.1:7777\r\nContent-Length: " +
                  std::to_string(kCodexBody.size()) + "\r\n\r\n" + kCodexBody);
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->substr(codex->find("\r\n\r\n") + 4), joined(kCompleted));

    // Claude Code through CONNECT, trusting only the proxy's certificate, as it does.
    std::string pem = (data_ / "claude-proxy.pem").string();
    std::string out = (dir_ / "curl.out").string();
    std::string command = "curl -sS --compressed --noproxy '' -x http://127.0.0.1:7777 --cacert '" +
                          pem +
                          "' -H 'content-type: application/json' -d '{}' "
                          "https://api.anthropic.com/v1/messages -o '" +
                          out + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(dir_.read("curl.out"),
              joined(TestUpstream::messagesStream("msg_e2e", "claude-e2e", 12, 345)));
    auto received = upstream_->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].target, "/v1/messages");
    EXPECT_EQ(received[1].header("accept-encoding"), "identity");

    // Any other destination is tunnelled byte for byte.
    test::EchoServer echo;
    int fd = TestClient::connectTo(7777);
    TestClient::sendAll(
        fd, "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nping");
    EXPECT_EQ(TestClient::readExactly(fd, Proxy::greeting.size() + 4),
              std::string(Proxy::greeting) + "ping");
    ::close(fd);

    // The relay's own answers, byte for byte.
    EXPECT_EQ(TestClient::exchange(7777, "GET /chatgpt HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(TestClient::exchange(7777, "CONNECT nowhere HTTP/1.1\r\n\r\n"),
              std::string(Proxy::refusal));

    // Each counted response is one ledger line whose assertion verifies.
    ASSERT_TRUE(test::eventually([&] {
        return lines(dir_.read("home/.local/share/Quillmeter/ledger.jsonl")).size() >= 2;
    })) << program_->output();
    auto ledger = lines(dir_.read("home/.local/share/Quillmeter/ledger.jsonl"));
    EXPECT_EQ(ledger.size(), 2u);
    auto attestation = Crypto::fromBase64(*Files::readLine(data_ / "attestation.b64"));
    ASSERT_TRUE(attestation);
    auto point = AttestationObject::attestedKey(*attestation);
    ASSERT_TRUE(point);
    auto key = Crypto::p256FromPoint(*point);
    ASSERT_TRUE(key);
    Summary summary(ledger, key->get(), Settings::compiled("").appIdentifier());
    EXPECT_EQ(summary.records, 2);
    EXPECT_EQ(summary.skipped, 0);
    EXPECT_NE(ledger[0].find("resp_e2e"), std::string::npos);
    EXPECT_NE(ledger[1].find("msg_e2e"), std::string::npos);
    // `quillmeter status` counts them, with today's totals per model.
    std::string said;
    EXPECT_TRUE(test::eventually([&] {
        said = status();
        return said.find("2 verified records\n") != std::string::npos &&
               said.find("today (UTC):\n") != std::string::npos &&
               said.find("  claude-e2e: 12 in, 345 out, ") != std::string::npos;
    })) << said
        << program_->output();

    // An orderly quit restores both agents and exits 0.
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
    EXPECT_EQ(dir_.read("home/.claude/settings.json"), "{}\n");
    EXPECT_EQ(dir_.read("home/.codex/config.toml"), "model = \"gpt-5\"\n");
}

TEST_F(HeadlessTest, DamagedDefaultsLeaveTheUsersSettingsAsTheyWere) {
    const std::string original = "{\n  \"model\": \"opus\"\n}\n";
    dir_.write("home/.claude/settings.json", original);
    ASSERT_TRUE(program_->start({"--headless"}, environment()));
    ASSERT_TRUE(test::eventually([&] {
        return dir_.read("home/.claude/settings.json").find("HTTPS_PROXY") != std::string::npos;
    })) << program_->output();
    // Damaged while Claude Code points here: the record of the containers switching on
    // created is gone from the file.
    dir_.write("home/.config/quillmeter/defaults.json", "{\"claudeCreated\":[\"hooks.Sess");
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
    EXPECT_EQ(dir_.read("home/.claude/settings.json"), original);
    EXPECT_EQ(dir_.read("home/.codex/config.toml"), "model = \"gpt-5\"\n");

    // The next start reads the damaged file as empty: nothing is switched on or changed.
    ASSERT_TRUE(program_->start({"--headless"}, environment()));
    ASSERT_TRUE(test::eventually([&] { return relayAnswers(); })) << program_->output();
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
    EXPECT_EQ(dir_.read("home/.claude/settings.json"), original);
    EXPECT_EQ(dir_.read("home/.codex/config.toml"), "model = \"gpt-5\"\n");
}

// A local program that asks the relay to tunnel into itself, level after level, and crowds it
// with more connections than the program has descriptors, takes nothing lasting: counted
// requests still go through and the orderly quit still restores both agents.
TEST_F(HeadlessTest, ASelfTunnelFloodWithFewDescriptorsLeavesCountingAndQuittingIntact) {
    ASSERT_TRUE(program_->start({"--headless"}, environment()));
    rlimit few{256, 256};
    ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    ASSERT_TRUE(test::eventually([&] { return relayAnswers(); })) << program_->output();
    ASSERT_TRUE(test::eventually([&] {
        return dir_.read("home/.claude/settings.json").find("HTTPS_PROXY") != std::string::npos &&
               dir_.read("home/.codex/config.toml").find("127.0.0.1:7777") != std::string::npos;
    })) << program_->output();
    auto descriptors = [&] {
        std::error_code ec;
        std::filesystem::directory_iterator entries(
            "/proc/" + std::to_string(program_->pid()) + "/fd", ec);
        return ec ? -1
                  : static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
    };

    const int base = descriptors();
    std::string flood;
    for (int i = 0; i < 600; ++i) flood += "CONNECT 127.0.0.1:7777 HTTP/1.1\r\n\r\n";
    int fd = TestClient::connectTo(7777);
    ASSERT_GE(fd, 0);
    (void)TestClient::sendAll(fd, flood);  // the relay may close before reading it all
    auto answer = TestClient::readAll(fd);
    ::close(fd);
    if (answer) {
        EXPECT_EQ(*answer, Proxy::refusal);
    }
    std::vector<int> crowd;
    for (int i = 0; i < 300; ++i) {
        int c = TestClient::connectTo(7777);
        if (c >= 0) crowd.push_back(c);
        // Turned away or not, each is closed below; what the relay holds is what counts.
        if (c >= 0) (void)TestClient::sendAll(c, "CONNECT localhost:7777 HTTP/1.1\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int held = descriptors();
    EXPECT_GT(held, 0);
    EXPECT_LT(held, 200) << "descriptors held by the program under the crowd";
    for (int c : crowd) ::close(c);
    EXPECT_TRUE(test::eventually([&] { return descriptors() <= base + 2; }))
        << descriptors() << " descriptors held after the crowd left, " << base << " before";

    auto codex = TestClient::exchange(
        7777, "POST /chatgpt/codex/responses HTTP/1.1\r\nHost: 127.0.0.1:7777\r\nContent-Length: " +
                  std::to_string(kCodexBody.size()) + "\r\n\r\n" + kCodexBody);
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->substr(codex->find("\r\n\r\n") + 4), joined(kCompleted));
    ASSERT_TRUE(test::eventually([&] {
        return lines(dir_.read("home/.local/share/Quillmeter/ledger.jsonl")).size() == 1;
    })) << program_->output();

    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
    EXPECT_EQ(dir_.read("home/.claude/settings.json"), "{}\n");
    EXPECT_EQ(dir_.read("home/.codex/config.toml"), "model = \"gpt-5\"\n");
}

// Every request is answered with a completed Codex stream of its own id: resp_1, resp_2, ...
void respondWithNumberedStreams(TestUpstream& upstream, std::atomic<int>& served) {
    upstream.respond([&served](const TestUpstream::Request&) {
        std::string id = "resp_" + std::to_string(++served);
        auto r = TestUpstream::Response::eventStream(
            {"event: response.completed\ndata: "
             "{\"type\":\"response.completed\",\"response\":{\"id\":\"" +
             id +
             "\",\"object\":\"response\",\"model\":\"gpt-5\",\"usage\":{\"input_tokens\":100,"
             "\"output_tokens\":7}}}\n\n"});
        r.headers.push_back({"Date", "Wed, 16 Dec 2026 10:00:00 GMT"});
        return r;
    });
}

// A counter file restored from a backup between two runs: the second run raises the counter
// above the ledger before signing, so both records count.
TEST_F(HeadlessTest, ACounterFileRestoredFromABackupDoesNotReuseCounters) {
    std::atomic<int> served{0};
    respondWithNumberedStreams(*upstream_, served);
    const std::filesystem::path keys = home_ / ".local/share/quillmeter-keys";
    auto counterFile = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(keys)) {
            if (entry.path().filename().string().starts_with("quillmeter.attest-counter."))
                return entry.path();
        }
        return std::filesystem::path();
    };
    auto countOne = [&](std::size_t linesAfter) {
        ASSERT_TRUE(program_->start({"--headless"}, environment()));
        ASSERT_TRUE(test::eventually([&] { return relayAnswers(); })) << program_->output();
        auto reply = TestClient::exchange(
            7777,
            "POST /chatgpt/codex/responses HTTP/1.1\r\nHost: 127.0.0.1:7777\r\nContent-Length: " +
                std::to_string(kCodexBody.size()) + "\r\n\r\n" + kCodexBody);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(test::eventually([&] {
            return lines(dir_.read("home/.local/share/Quillmeter/ledger.jsonl")).size() >=
                   linesAfter;
        })) << program_->output();
        EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
    };

    // The backup is taken after the first start, before anything was counted.
    ASSERT_TRUE(program_->start({"--headless"}, environment()));
    ASSERT_TRUE(test::eventually([&] {
        return std::filesystem::exists(data_ / "summary.json") && !counterFile().empty();
    })) << program_->output();
    ASSERT_EQ(program_->stop(SIGTERM), 0) << program_->output();
    const std::string backup = *Files::read(counterFile());

    countOne(1);
    ASSERT_TRUE(Files::replace(counterFile(), backup));
    countOne(2);

    auto ledger = lines(dir_.read("home/.local/share/Quillmeter/ledger.jsonl"));
    ASSERT_EQ(ledger.size(), 2u);
    auto lineCounter = [](const std::string& line) {
        return test::assertionCounter(Summary::Entry::decode(line)->assertion);
    };
    EXPECT_LT(lineCounter(ledger[0]), lineCounter(ledger[1]));
    auto key = Crypto::p256FromPoint(*AttestationObject::attestedKey(
        *Crypto::fromBase64(*Files::readLine(data_ / "attestation.b64"))));
    ASSERT_TRUE(key);
    Summary summary(ledger, key->get(), Settings::compiled("").appIdentifier());
    EXPECT_EQ(summary.records, 2);
    EXPECT_EQ(summary.skipped, 0);
    // The summary file, signed after both, counts both as well.
    auto file = JSON::parse(*Files::read(data_ / "summary.json"));
    ASSERT_TRUE(file);
    auto signedSummary = JSON::parse((*file)["summary"].get<std::string>());
    ASSERT_TRUE(signedSummary);
    EXPECT_EQ((*signedSummary)["records"], 2);
    EXPECT_GT(test::assertionCounter((*file)["assertion"].get<std::string>()),
              lineCounter(ledger[1]));
}

// The data directory on a small file system that fills up and then frees: the counts made
// while it was full wait in the program and reach the ledger, in order, once there is room.
TEST_F(HeadlessTest, CountsMadeWhileTheDiskIsFullAreWrittenOnceItFrees) {
    std::atomic<int> served{0};
    respondWithNumberedStreams(*upstream_, served);
    std::filesystem::create_directories(data_);
    ASSERT_EQ(::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{data_};

    ASSERT_TRUE(program_->start({"--headless"}, environment()));
    ASSERT_TRUE(test::eventually([&] {
        return relayAnswers() && std::filesystem::exists(data_ / "summary.json");
    })) << program_->output();
    auto count = [&] {
        auto reply = TestClient::exchange(
            7777,
            "POST /chatgpt/codex/responses HTTP/1.1\r\nHost: 127.0.0.1:7777\r\nContent-Length: " +
                std::to_string(kCodexBody.size()) + "\r\n\r\n" + kCodexBody);
        ASSERT_TRUE(reply);
    };
    const std::string ledgerPath = "home/.local/share/Quillmeter/ledger.jsonl";

    // Fill the file system (before the ledger has a block of its own, so no line can slip
    // into the slack of its last one).
    {
        std::ofstream filler(data_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
    }
    for (int i = 0; i < 3; ++i) count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(lines(dir_.read(ledgerPath)).size(), 0u);

    std::filesystem::remove(data_ / "filler");
    count();
    ASSERT_TRUE(test::eventually([&] { return lines(dir_.read(ledgerPath)).size() >= 4; }))
        << program_->output();
    auto ledger = lines(dir_.read(ledgerPath));
    ASSERT_EQ(ledger.size(), 4u);
    for (std::size_t i = 0; i < ledger.size(); ++i) {
        EXPECT_NE(ledger[i].find("resp_" + std::to_string(i + 1)), std::string::npos) << ledger[i];
    }
    auto key = Crypto::p256FromPoint(*AttestationObject::attestedKey(
        *Crypto::fromBase64(*Files::readLine(data_ / "attestation.b64"))));
    ASSERT_TRUE(key);
    Summary summary(ledger, key->get(), Settings::compiled("").appIdentifier());
    EXPECT_EQ(summary.records, 4);
    EXPECT_EQ(summary.skipped, 0);
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
}

TEST_F(HeadlessTest, ASecondStartStepsAsideAndLeavesTheRunningInstanceAlone) {
    ASSERT_TRUE(program_->start({"--headless"}, environment()));
    ASSERT_TRUE(test::eventually([&] { return relayAnswers() && agentsPointHere(); }))
        << program_->output();
    const std::string defaults = dir_.read("home/.config/quillmeter/defaults.json");

    // Another copy, from another place: it asks the running one to show its status and ends.
    test::Program second(dir_ / "second");
    ca_.writeAnchors(second.resources());
    ASSERT_TRUE(second.start({"--headless"}, environment()));
    EXPECT_EQ(second.wait(), 0) << second.output();
    EXPECT_TRUE(test::eventually([&] {
        return program_->output().find("verified records") != std::string::npos;
    })) << program_->output();

    // A terminal asks the running instance for its status.
    ASSERT_TRUE(second.start({"status"}, environment()));
    EXPECT_EQ(second.wait(), 0);
    EXPECT_NE(second.output().find("relay on 127.0.0.1:7777\n"), std::string::npos)
        << second.output();
    EXPECT_NE(second.output().find("[x] Count Claude Code"), std::string::npos);

    // The watchdog's restore run of a crashed copy must not switch off a running instance.
    ASSERT_TRUE(second.start({"--restore-agents"}, environment()));
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(agentsPointHere());
    EXPECT_EQ(dir_.read("home/.config/quillmeter/defaults.json"), defaults);
    EXPECT_TRUE(relayAnswers());

    EXPECT_EQ(program_->stop(SIGTERM), 0);
    EXPECT_FALSE(agentsPointHere());
    ASSERT_TRUE(second.start({"status"}, environment()));
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.output(), "Quillmeter is not running\n");
}

TEST_F(HeadlessTest, AStartFromTheSameBundleWaitsForTheInstanceThatQuits) {
    ASSERT_TRUE(program_->start({"--headless"}, environment()));
    ASSERT_TRUE(test::eventually([&] { return relayAnswers() && agentsPointHere(); }))
        << program_->output();
    const pid_t old = program_->pid();
    // The old instance is asked to quit, and at once a new one starts from the same place.
    ASSERT_EQ(::kill(old, SIGTERM), 0);
    test::Program next(dir_ / "bundle");
    ASSERT_TRUE(next.start({"--headless"}, environment()));
    EXPECT_EQ(program_->wait(), 0);
    ASSERT_TRUE(test::eventually([&] { return relayAnswers() && agentsPointHere(); }))
        << next.output();
    EXPECT_EQ(next.stop(SIGTERM), 0) << next.output();
    EXPECT_FALSE(agentsPointHere());
}

// Codex's upstream cut mid-answer: curl (standing in for Codex) sees an error where it used to
// see a clean end, and the answer is counted exactly when its final usage event came through.
TEST_F(HeadlessTest, ACutUpstreamIsACutForTheClientAndCountedOnlyWithItsUsage) {
    std::atomic<int> served{0};
    auto events = [](int n) {
        return std::vector<std::string>{
            "event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
            "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{"
            "\"id\":\"resp_" +
                std::to_string(n) +
                "\",\"object\":\"response\",\"model\":\"gpt-5\",\"usage\":{\"input_tokens\":"
                "100,\"output_tokens\":7}}}\n\n"};
    };
    // One chunk on the wire (RFC 9112 section 7.1).
    auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return std::strlen(size) + data.size() + 2;
    };
    struct Case {
        const char* name;
        std::optional<std::size_t> cutAfter;  // chunks on the wire: 1 or 2 of them, or none
        int curlExit;                         // 56: "Failure in receiving network data"
    };
    const Case cases[] = {
        {"cut before the final event", 1, 56},
        {"cut after the final event, before the last chunk", 2, 56},
        {"whole", std::nullopt, 0},
    };
    upstream_->respond([&](const TestUpstream::Request&) {
        const int n = ++served;
        const Case& c = cases[n - 1];
        auto r = TestUpstream::Response::eventStream(events(n));
        r.framing = TestUpstream::Response::Framing::chunked;
        if (c.cutAfter) {
            r.cutAfter = 0;
            for (std::size_t i = 0; i < *c.cutAfter; ++i) *r.cutAfter += chunk(events(n)[i]);
        }
        return r;
    });
    ASSERT_TRUE(program_->start({"--headless"}, environment()));
    ASSERT_TRUE(test::eventually([&] { return relayAnswers(); })) << program_->output();
    for (int n = 1; n <= 3; ++n) {
        const Case& c = cases[n - 1];
        SCOPED_TRACE(c.name);
        const std::string out = (dir_ / "curl.out").string();
        const std::string command = "curl -sS --noproxy '*' -o '" + out +
                                    "' -H 'content-type: application/json' -d '" + kCodexBody +
                                    "' http://127.0.0.1:7777/chatgpt/codex/responses 2>/dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.curlExit);
        const auto sent = events(n);
        EXPECT_EQ(dir_.read("curl.out"), c.cutAfter == 1u ? sent[0] : sent[0] + sent[1]);
    }
    const std::string ledgerPath = "home/.local/share/Quillmeter/ledger.jsonl";
    ASSERT_TRUE(test::eventually([&] { return lines(dir_.read(ledgerPath)).size() >= 2; }))
        << program_->output();
    EXPECT_EQ(program_->stop(SIGTERM), 0) << program_->output();
    auto ledger = lines(dir_.read(ledgerPath));
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_NE(ledger[0].find("resp_2"), std::string::npos) << ledger[0];
    EXPECT_NE(ledger[1].find("resp_3"), std::string::npos) << ledger[1];
}

TEST_F(HeadlessTest, RestoreModeRestoresAndExitsWithoutStarting) {
    dir_.write("home/.claude/settings.json",
               "{\n  \"env\": {\n    \"HTTPS_PROXY\": \"http://127.0.0.1:7777\"\n  }\n}\n");
    ASSERT_TRUE(program_->start({"--restore-agents"}, environment()));
    EXPECT_EQ(program_->wait(), 0);
    EXPECT_FALSE(relayAnswers());
    EXPECT_FALSE(std::filesystem::exists(data_ / "key-id"));
}

}  // namespace
}  // namespace quillmeter
