#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/DeviceData.h"
#include "attest/KeyStore.h"
#include "attest/SoftwareAttestation.h"
#include "ledger/LedgerLines.h"
#include "ledger/Summary.h"
#include "platform/Crypto.h"
#include "platform/JSON.h"
#include "server/ServerApp.h"
#include "server/Store.h"
#include "support/ParsedJSON.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestUpstream.h"

namespace quillmeter::test {

// A device that has signed usage (the real signer), a fake of GitHub's gist API on loopback
// HTTPS, an SQLite store in a temporary folder and the server's routes over them, with a
// clock the test moves.
class ServerFixture : public ::testing::Test {
  protected:
    // What the fake GitHub answers for GET /gists/{id}.
    struct Gist {
        int status = 200;
        std::string owner = "Octocat";
        std::string content;  // default: the device's key id and a line feed
        std::string etag = "\"etag-1\"";
    };

    void SetUp() override {
        device.signStandard();
        keyId = device.read("key-id");
        gist.content = keyId + "\n";
        github.emplace(ca, std::vector<std::string>{"api.github.com"});
        github->respond([this](const TestUpstream::Request& r) {
            std::lock_guard lock(mutex);
            if (r.target != "/gists/" + gistId) return TestUpstream::Response::json("{}", 404);
            if (auto tag = r.header("if-none-match"); tag && *tag == gist.etag) {
                TestUpstream::Response notModified;
                notModified.status = 304;
                return notModified;
            }
            nlohmann::json doc = {
                {"id", gistId},
                {"owner", {{"login", gist.owner}}},
                {"files",
                 {{"quillmeter.txt",
                   {{"filename", "quillmeter.txt"}, {"content", gist.content}}}}}};
            auto response = TestUpstream::Response::json(doc.dump(), gist.status);
            response.headers.emplace_back("ETag", gist.etag);
            return response;
        });
        config.bundleId = "org.quillmeter.Quillmeter";
        config.teamId = "QUILLMETER";
        config.attestationTag = "quillmeter-attest:";
        config.publicURL = "https://usage.example.org/";
        config.database = (dir / "server.db").string();
        auto opened = Store::open(config.database);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        app = makeApp(config);
    }

    std::unique_ptr<ServerApp> makeApp(const ServerConfig& c,
                                       const std::string& apiBase = "https://api.github.com",
                                       const TPMRoots* tpmRoots = nullptr,
                                       const ActivationAuthority* authority = nullptr) {
        std::filesystem::path roots = anchors.path() / "roots.pem";
        if (!std::filesystem::exists(roots)) anchors.write("roots.pem", ca.certificatePEM());
        GistClient::Options options;
        options.apiBase = apiBase;
        options.web.trustedRoots = roots;
        options.web.connectTo = {"api.github.com:443:127.0.0.1:" + std::to_string(github->port())};
        options.timeout = std::chrono::seconds(5);
        return std::make_unique<ServerApp>(
            c, *store, options, [this] { return now.load(); },
            [this](std::string_view line) {
                std::lock_guard lock(mutex);
                log += std::string(line) + "\n";
            },
            tpmRoots, authority);
    }

    // The device's summary.json as a JSON value.
    nlohmann::json published() const { return test::parsedJSON(device.read("summary.json")); }

    std::string body(const nlohmann::json& summary, const std::string& login = "octocat",
                     const std::string& gistIdText = "") const {
        return *JSON::compact(nlohmann::json{{"login", login},
                                             {"gist_id", gistIdText.empty() ? gistId : gistIdText},
                                             {"published", summary}});
    }

    // A summary document for `summaryText` signed by this device's own key with any counter:
    // what a device whose counter went back, or a forger holding the key, would send.
    nlohmann::json signedWithDeviceKey(const std::string& summaryText, std::uint32_t counter) {
        auto key = KeyStore(device.dirs.keyStore).loadKey(SoftwareAttestation::keyTag(keyId));
        LineSigner signer{std::move(**key)};
        nlohmann::json doc = published();
        doc["summary"] = summaryText;
        doc["assertion"] = Crypto::base64(signer.assertion(summaryText, counter));
        return doc;
    }

    ServerResponse post(const std::string& text, bool tooLarge = false,
                        const std::string& path = "/api/publish") {
        ServerRequest r;
        r.method = "POST";
        r.path = path;
        r.body = text;
        r.bodyTooLarge = tooLarge;
        r.client = "127.0.0.1";
        return app->handle(r);
    }

    ServerResponse get(const std::string& path) {
        ServerRequest r;
        r.method = "GET";
        r.path = path;
        r.client = "127.0.0.1";
        return app->handle(r);
    }

    std::size_t githubCalls() const { return github->received().size(); }

    DeviceData device;
    std::string keyId;
    std::string gistId = "0123abcd";
    TestCA ca;
    TempDir anchors;
    TempDir dir;
    std::optional<TestUpstream> github;
    std::mutex mutex;
    Gist gist;
    std::string log;
    std::atomic<std::int64_t> now{1'797'000'000};
    ServerConfig config;
    std::unique_ptr<Store> store;
    std::unique_ptr<ServerApp> app;
};

}  // namespace quillmeter::test
