// GitHub and the publishing server faked on one local HTTPS server, and a publisher's context
// that reaches them, for the tests of publishing and the sign-in.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "publish/Publisher.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestUpstream.h"

namespace quillmeter {

inline const std::string kDeviceCode =
    R"({"device_code":"dev-123","user_code":"WDJB-MJHT",)"
    R"("verification_uri":"https://github.com/login/device","expires_in":900})";
inline const std::string kGistCreated =
    R"({"id":"aa5a315d61ae9438b18d","owner":{"login":"octocat"}})";

// GitHub and the publishing server on one local HTTPS server: answers by path, in order for
// the token poll, and a record of every request.
class FakeServices {
  public:
    using Request = test::TestUpstream::Request;
    using Response = test::TestUpstream::Response;

    std::string deviceCode = kDeviceCode;
    std::deque<std::string> polls{R"({"access_token":"gho_secret_token_42"})"};
    Response gistCreated = Response::json(kGistCreated, 201);
    Response gistRead = Response::json(R"({"id":"g1","owner":{"login":"octocat"}})");
    Response published = Response::json(R"({"url":"https://quillmeter.invalid/octocat"})");

    Response answer(const Request& request) {
        std::lock_guard lock(mutex);
        if (request.target == "/login/device/code") return Response::json(deviceCode);
        if (request.target == "/login/oauth/access_token") {
            if (polls.empty()) return Response::json(R"({"error":"authorization_pending"})");
            std::string next = polls.front();
            polls.pop_front();
            return Response::json(next);
        }
        if (request.method == "POST" && request.target == "/gists") return gistCreated;
        if (request.target.starts_with("/gists/")) return gistRead;
        if (request.target == "/api/publish") return published;
        return Response::json("{}", 404);
    }

    std::mutex mutex;
};

class PublisherTest : public testing::Test {
  protected:
    using Request = test::TestUpstream::Request;
    using Response = test::TestUpstream::Response;

    PublisherTest() {
        const auto roots = trust_ / "roots.pem";
        std::ofstream(roots) << ca_.certificatePEM();
        WebClient::Options options;
        options.trustedRoots = roots;
        for (const char* host : {"github.com", "api.github.com", "quillmeter.invalid"}) {
            options.connectTo.push_back(std::string(host) +
                                        ":443:127.0.0.1:" + std::to_string(server_.port()));
        }
        web_.emplace(options);
        server_.respond([this](const Request& r) { return fake_.answer(r); });
        context_.dir = data_.path();
        context_.settings = Settings::compiled(data_.path());
        context_.web = &*web_;
        context_.sleep = [this](std::chrono::seconds s) {
            sleeps_.push_back(s.count());
            return true;
        };
    }

    void connected() {
        data_.write("github-login", "octocat\n");
        data_.write("gist-id", "aa5a315d61ae9438b18d");
        data_.write("summary.json", R"({"summary":"{\"v\":1}","assertion":"AAAA"})");
    }

    std::vector<Request> received(const std::string& target) const {
        std::vector<Request> out;
        for (auto& r : server_.received()) {
            if (r.target == target) out.push_back(r);
        }
        return out;
    }

    test::TestCA ca_;
    test::TempDir trust_;
    test::TempDir data_;
    FakeServices fake_;
    test::TestUpstream server_{ca_, {"github.com", "api.github.com", "quillmeter.invalid"}};
    std::optional<WebClient> web_;
    Publisher::Context context_;
    std::vector<std::int64_t> sleeps_;
};

}  // namespace quillmeter
