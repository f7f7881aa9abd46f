// The real program publishing to the real quillmeter-server, behind a TLS front for the
// publishing host as in production, in a private network namespace where GitHub is a local
// fake trusted through the system's certificate store.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "attest/KeyStore.h"
#include "attest/SoftwareAttestation.h"
#include "e2e/ProgramFixture.h"
#include "ledger/LedgerLines.h"
#include "ledger/Summary.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Settings.h"
#include "support/Display.h"
#include "support/ParsedJSON.h"
#include "support/Process.h"
#include "support/Program.h"
#include "support/Sandbox.h"
#include "support/SandboxedTests.h"
#include "support/SoftwareTPM.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::TestClient;
using test::TestUpstream;

constexpr std::uint16_t kServerPort = 8080;
constexpr std::uint16_t kGistPort = 8443;

std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

std::string today() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// A plain HTTP/1.1 exchange with the server; status and body.
std::pair<int, std::string> ask(const std::string& method, const std::string& path,
                                const std::string& body = {},
                                const std::string& extraHeaders = {}) {
    auto answer = TestClient::exchange(
        kServerPort, method + " " + path +
                         " HTTP/1.1\r\nHost: quillmeter.invalid\r\n"
                         "Connection: close\r\n" +
                         extraHeaders +
                         (body.empty() && method == "GET"
                              ? std::string()
                              : "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n") +
                         "\r\n" + body);
    if (!answer || answer->size() < 12) return {0, ""};
    const auto split = answer->find("\r\n\r\n");
    return {std::stoi(answer->substr(9, 3)),
            split == std::string::npos ? "" : answer->substr(split + 4)};
}

class PublishingServerTest : public test::ProgramFixture {
  protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        if (IsSkipped()) return;
        trustTestCA();
        if (HasFatalFailure()) return;
        agentsToCount();
        const Settings s = Settings::compiled(std::filesystem::path());

        // GitHub's gist API as the server asks it.
        gists_.emplace(ca_, std::vector<std::string>{s.githubAPIHost}, kGistPort);
        gists_->respond([this](const TestUpstream::Request& r) {
            std::lock_guard lock(mutex_);
            if (r.target != "/gists/0123abcd" || gistContent_.empty()) {
                return TestUpstream::Response::json("{}", 404);
            }
            nlohmann::json doc = {{"id", "0123abcd"},
                                  {"owner", {{"login", "octocat"}}},
                                  {"files", {{"quillmeter.txt", {{"content", gistContent_}}}}}};
            auto response = TestUpstream::Response::json(doc.dump());
            response.headers.emplace_back("ETag", "\"gist-etag\"");
            return response;
        });

        // On 443: GitHub for the program, the ChatGPT backend for Codex, and the TLS front of
        // the publishing host, which passes requests on to the server as plain HTTP.
        front_.emplace(ca_,
                       std::vector<std::string>{s.githubWebHost, s.githubAPIHost, s.publishHost,
                                                s.chatgptHost},
                       443);
        front_->respond([this, s](const TestUpstream::Request& r) {
            using Response = TestUpstream::Response;
            if (r.header("host").value_or("") == s.publishHost) return forward(r);
            if (r.target == "/login/device/code") {
                return Response::json(R"({"device_code":"dev-e2e","user_code":"WDJB-MJHT",)"
                                      R"("verification_uri":"https://github.com/login/device",)"
                                      R"("interval":1})");
            }
            if (r.target == "/login/oauth/access_token") {
                return Response::json(R"({"access_token":"gho_e2e"})");
            }
            if (r.target == "/gists") {
                auto doc = JSON::parse(r.body);
                std::lock_guard lock(mutex_);
                gistContent_ = (*doc)["files"]["quillmeter.txt"]["content"];
                return Response::json(R"({"id":"0123abcd","owner":{"login":"octocat"}})", 201);
            }
            if (r.target == "/backend-api/codex/responses") {
                auto response = Response::eventStream(
                    {"event: response.completed\ndata: {\"type\":\"response.completed\","
                     "\"response\":{\"id\":\"resp_" +
                     std::to_string(++responses_) +
                     "\",\"object\":\"response\",\"model\":\"gpt-5\",\"usage\":{"
                     "\"input_tokens\":100,\"output_tokens\":7}}}\n\n"});
                response.headers.push_back({"Date", httpDate(std::time(nullptr))});
                return response;
            }
            return Response::json("{}", 404);
        });

        startServer({});
        if (HasFatalFailure()) return;
        program_.emplace(dir_ / "bundle");
        ca_.writeAnchors(program_->resources());
    }

    // Starts the server with `extra` arguments after the usual ones.
    void startServer(const std::vector<std::string>& extra) {
        const Settings s = Settings::compiled(std::filesystem::path());
        std::vector<std::string> arguments = {
            std::string(QUILLMETER_TEST_BUNDLE) + "/bin/quillmeter-server",
            "--listen",
            "127.0.0.1:" + std::to_string(kServerPort),
            "--database",
            (dir_ / "server.db").string(),
            "--public-url",
            s.publishURL,
            "--github-api",
            "https://" + s.githubAPIHost + ":" + std::to_string(kGistPort),
            "--trusted-proxy",
            "127.0.0.1"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server_.start(arguments, {{"PATH", "/usr/bin:/bin"}}, "/dev/null",
                                  dir_ / "server.log"));
        ASSERT_TRUE(test::eventually([] { return ask("GET", "/healthz").first == 200; }))
            << dir_.read("server.log");
    }

    // The program's environment, with the TPM it uses when a test gives one.
    std::map<std::string, std::string> programEnvironment() const {
        auto env = environment();
        if (!tcti_.empty()) env["QUILLMETER_TPM_TCTI"] = tcti_;
        return env;
    }

    // The front: the request on to the server with the client's address, its answer back.
    TestUpstream::Response forward(const TestUpstream::Request& r) {
        {
            std::lock_guard lock(mutex_);
            if (r.target == "/api/publish") publishedBodies_.push_back(r.body);
        }
        auto [status, body] = ask(r.method, r.target, r.body, "X-Forwarded-For: 127.0.0.1\r\n");
        return TestUpstream::Response::json(body, status);
    }

    // Runs the program headless until one more Codex response is counted into the summary.
    void countOneResponse(int records) {
        ASSERT_TRUE(program_->start({"--headless"}, programEnvironment()));
        ASSERT_TRUE(test::eventually([&] { return relayAnswers(); })) << program_->output();
        const std::string request = R"({"model":"gpt-5","input":"hi","stream":true})";
        ASSERT_TRUE(TestClient::exchange(
            7777,
            "POST /chatgpt/codex/responses HTTP/1.1\r\nHost: 127.0.0.1:7777\r\n"
            "Content-Length: " +
                std::to_string(request.size()) + "\r\n\r\n" + request));
        ASSERT_TRUE(test::eventually([&] {
            return dir_.read("home/.local/share/Quillmeter/summary.json")
                       .find("\\\"records\\\":" + std::to_string(records)) != std::string::npos;
        })) << program_->output();
        ASSERT_EQ(program_->stop(SIGTERM), 0) << program_->output();
    }

    std::optional<int> run(const std::vector<std::string>& arguments) {
        if (!program_->start(arguments, programEnvironment())) return std::nullopt;
        return program_->wait(std::chrono::seconds(30));
    }

    std::mutex mutex_;
    std::string gistContent_;
    std::vector<std::string> publishedBodies_;
    int responses_ = 0;
    std::optional<TestUpstream> gists_;
    std::optional<TestUpstream> front_;
    test::Process server_;
    std::optional<test::Program> program_;
    std::string tcti_;
};

// A device whose key is in a TPM (swtpm, whose maker's certificate the server trusts): the
// server vouches for it after `connect`, `verify` says so, and the page shows a hardware key.
TEST_F(PublishingServerTest, ATPMKeyIsVouchedForAfterConnectAndShownAsHardware) {
    if (auto missing = test::SoftwareTPM::missing(); !missing.empty()) GTEST_SKIP() << missing;
    std::filesystem::create_directories(dir_ / "tpm");
    test::SoftwareTPM tpm(dir_ / "tpm");
    std::string reason;
    ASSERT_TRUE(tpm.start(&reason)) << reason;
    tcti_ = tpm.tcti();
    std::filesystem::create_directories(dir_ / "tpm-roots");
    std::filesystem::copy_file(test::SoftwareTPM::authorityCertificate(),
                               dir_ / "tpm-roots" / "swtpm-ca.pem");
    (void)server_.stop(SIGTERM);
    startServer({"--tpm-roots", (dir_ / "tpm-roots").string(), "--activation-key",
                 (dir_ / "activation-key.pem").string()});
    ASSERT_FALSE(HasFatalFailure());

    countOneResponse(1);
    ASSERT_EQ(run({"verify"}), 0) << program_->output();
    EXPECT_NE(program_->output().find("Device key: hardware key (TPM), not yet vouched for"),
              std::string::npos)
        << program_->output();

    dir_.write("answer", "y\n");
    program_->input(dir_ / "answer");
    ASSERT_EQ(run({"connect"}), 0) << program_->output() << dir_.read("server.log");
    program_->input("/dev/null");
    const std::string connected = program_->output();
    EXPECT_NE(connected.find("device key: TPM, vouched for by /CN=Quillmeter TPM activation/OU="),
              std::string::npos)
        << connected << dir_.read("server.log");
    EXPECT_NE(connected.find("published "), std::string::npos) << connected;

    ASSERT_EQ(run({"verify"}), 0) << program_->output();
    const std::string verified = program_->output();
    EXPECT_NE(verified.find("Device key: hardware key (TPM), vouched for by /CN=Quillmeter TPM "
                            "activation/OU="),
              std::string::npos)
        << verified;
    EXPECT_NE(verified.find("Result: verified"), std::string::npos) << verified;

    const std::string page = ask("GET", "/octocat").second;
    EXPECT_NE(page.find("<td>hardware key (TPM)</td>"), std::string::npos) << page;
}

TEST_F(PublishingServerTest,
       TheProgramPublishesThePageShowsItAndOlderOrTamperedSummariesAreRefused) {
    countOneResponse(1);
    dir_.write("answer", "y\n");
    program_->input(dir_ / "answer");
    ASSERT_EQ(run({"connect"}), 0) << program_->output() << dir_.read("server.log");
    EXPECT_NE(program_->output().find("connected: https://quillmeter.invalid/octocat\npublished "),
              std::string::npos)
        << program_->output();
    program_->input("/dev/null");

    // The page shows the day's totals: 100 input and 7 output tokens of gpt-5.
    auto [status, page] = ask("GET", "/octocat");
    EXPECT_EQ(status, 200);
    EXPECT_NE(page.find("<td>" + today() +
                        "</td><td>gpt-5</td><td class=\"n\">100</td><td "
                        "class=\"n\">7</td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<small>today</small>107</div>"), std::string::npos) << page;

    // A second count, published with the program's own command; the first summary is now old.
    countOneResponse(2);
    ASSERT_EQ(run({"publish"}), 0) << program_->output() << dir_.read("server.log");
    std::vector<std::string> bodies;
    {
        std::lock_guard lock(mutex_);
        bodies = publishedBodies_;
    }
    // The connect's publish first and the command's last; the running program may have
    // published in between, as its hourly loop does once it is connected.
    ASSERT_GE(bodies.size(), 2u);
    const std::string pageNow = ask("GET", "/octocat").second;
    EXPECT_NE(pageNow.find("<small>today</small>214</div>"), std::string::npos) << pageNow;

    // What the server gives as JSON passes `quillmeter verify`.
    const std::string json = ask("GET", "/octocat.json").second;
    dir_.write("octocat.json", json);
    EXPECT_EQ(run({"verify", (dir_ / "octocat.json").string()}), 0) << program_->output();
    EXPECT_NE(program_->output().find("Result: verified"), std::string::npos);

    // The older summary, a tampered one and a replay of the current one.
    auto older = ask("POST", "/api/publish", bodies.front());
    EXPECT_EQ(older.first, 409) << older.second;
    auto doc = test::parsedJSON(bodies.back());
    std::string summary = doc["published"]["summary"];
    summary.replace(summary.find("\"input_tokens\":200"), 18, "\"input_tokens\":900");
    doc["published"]["summary"] = summary;
    auto tampered = ask("POST", "/api/publish", *JSON::compact(doc));
    EXPECT_EQ(tampered.first, 422) << tampered.second;
    EXPECT_EQ(ask("POST", "/api/publish", bodies.back()).first, 200);
    EXPECT_EQ(ask("GET", "/octocat").second, pageNow);
    EXPECT_EQ(ask("GET", "/octocat.json").second, json);

    // GitHub was asked once: the binding holds for a day.
    EXPECT_EQ(gists_->received().size(), 1u);
    EXPECT_EQ(server_.stop(SIGTERM), 0);
    const std::string log = dir_.read("server.log");
    EXPECT_NE(log.find("127.0.0.1 POST /api/publish 409 "), std::string::npos) << log;
    EXPECT_EQ(log.find("gho_e2e"), std::string::npos);
}

// Ninety days of three models, signed with the program's own device key above any counter it
// issued: a page with a full chart.
std::string ninetyDays(const std::filesystem::path& home, const std::string& bodyText) {
    auto doc = test::parsedJSON(bodyText);
    const std::string keyId = doc["published"]["key_id"];
    auto key =
        KeyStore(home / ".local/share/quillmeter-keys").loadKey(SoftwareAttestation::keyTag(keyId));
    test::LineSigner signer{std::move(**key)};
    Summary s;
    const std::time_t now = std::time(nullptr);
    const char* models[] = {"claude-sonnet-4-5", "gpt-5-codex", "claude-opus-4-1"};
    for (int d = 0; d < 90; ++d) {
        std::tm tm{};
        const std::time_t t = now - static_cast<std::time_t>(d) * 86400;
        gmtime_r(&t, &tm);
        char day[16];
        std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
        for (int m = 0; m < 3; ++m) {
            const std::int64_t base = (90 - d) * 1000 + (d % 7) * 3000 + m * 5000;
            s.days[day][models[m]] = {base * (m + 1), base / 4, base * 3, base / 2};
            s.records += 5;
        }
    }
    const std::string text = *s.encoded();
    doc["published"]["summary"] = text;
    doc["published"]["assertion"] = Crypto::base64(signer.assertion(text, 1'000'000));
    return *JSON::compact(doc);
}

TEST_F(PublishingServerTest, APageInAHeadlessBrowserShowsTheChartAndTheTable) {
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is missing";
    countOneResponse(1);
    dir_.write("answer", "y\n");
    program_->input(dir_ / "answer");
    ASSERT_EQ(run({"connect"}), 0) << program_->output() << dir_.read("server.log");
    std::string first;
    {
        std::lock_guard lock(mutex_);
        first = publishedBodies_.at(0);
    }
    auto stored = ask("POST", "/api/publish", ninetyDays(home_, first));
    ASSERT_EQ(stored.first, 200) << stored.second;

    // Chromium as root needs --no-sandbox; the private network namespace keeps it on loopback.
    const std::string url = "http://127.0.0.1:" + std::to_string(kServerPort) + "/octocat";
    const std::filesystem::path shot = test::Display::screenshotFolder() / "server-page.png";
    std::filesystem::remove(shot);
    auto browse = [&](const std::vector<std::string>& what, const std::string& log) {
        std::vector<std::string> argv = {"/usr/bin/chromium",
                                         "--headless=new",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--hide-scrollbars",
                                         "--user-data-dir=" + (dir_ / "chromium").string(),
                                         "--window-size=1100,1900"};
        argv.insert(argv.end(), what.begin(), what.end());
        argv.push_back(url);
        test::Process browser;
        if (!browser.start(argv, {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}}, "/dev/null",
                           dir_ / log)) {
            return std::optional<int>();
        }
        return browser.wait(std::chrono::seconds(60));
    };
    ASSERT_EQ(browse({"--dump-dom"}, "dom.html"), 0) << dir_.read("dom.html");
    const std::string dom = dir_.read("dom.html");
    EXPECT_NE(dom.find("<svg id=\"chart\""), std::string::npos) << dom.substr(0, 2000);
    EXPECT_NE(dom.find("<rect"), std::string::npos);
    EXPECT_NE(dom.find("<table id=\"days\">"), std::string::npos);
    EXPECT_NE(dom.find("<td>claude-opus-4-1</td>"), std::string::npos);
    ASSERT_EQ(browse({"--screenshot=" + shot.string()}, "shot.log"), 0) << dir_.read("shot.log");
    EXPECT_GT(std::filesystem::file_size(shot), 10'000u);
}

}  // namespace
}  // namespace quillmeter
