// A local HTTPS fake of the publishing server that offers an update, and a running bundle of
// build 7 to update, for the tests of staging, installing and the self-update.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "UpdateFixtures.h"
#include "http/WebClient.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestUpstream.h"
#include "update/Updater.h"

namespace quillmeter {

inline const std::string kHost = "quillmeter.invalid";

inline std::string hexOf(const std::filesystem::path& file) {
    auto d = Crypto::sha256File(file);
    return Crypto::hex(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

class UpdaterTest : public testing::Test {
  protected:
    UpdaterTest() {
        const auto roots = dir_ / "roots.pem";
        (void)Files::replace(roots, ca_.certificatePEM());
        WebClient::Options options;
        options.trustedRoots = roots;
        options.connectTo.push_back(kHost + ":443:127.0.0.1:" + std::to_string(server_.port()));
        web_.emplace(options);
        std::filesystem::create_directories(dir_ / "tmp");
        std::filesystem::create_directories(dir_ / "app");
        test::makeBundle(running(), "7");
        test::signBundle(running(), test::testKeyPEM());

        context_.settings = Settings::compiled(dir_.path());
        context_.settings.publishHost = kHost;
        context_.settings.updateKey = test::testPublicKey();
        context_.web = &*web_;
        context_.bundle = Bundle(running());
        context_.temporary = dir_ / "tmp";

        server_.respond([this](const test::TestUpstream::Request& request) {
            using Response = test::TestUpstream::Response;
            std::lock_guard lock(mutex_);
            if (request.target == "/_app/latest.json") return latest_;
            if (!request.target.ends_with(".zip")) return Response::json("{}", 404);
            Response zip;
            zip.body = {zipBytes_};
            return zip;
        });
    }

    std::filesystem::path running() const { return dir_ / "app/quillmeter"; }

    // Publishes the bundle made by `prepare` (build `build`, signed with the test key unless
    // told otherwise) as the update on offer, with `build` in the manifest.
    void publish(const std::string& build,
                 const std::function<void(const std::filesystem::path&)>& prepare = {},
                 std::optional<std::string> checksum = {}) {
        const std::filesystem::path source = dir_ / "source";
        std::filesystem::remove_all(source);
        test::makeBundle(source, build,
                         "#!/bin/sh\necho \"new $0\" > \"$QUILLMETER_TEST_MARKER\"\n");
        test::signBundle(source, test::testKeyPEM());
        if (prepare) prepare(source);
        test::zipBundle(source, dir_ / "update.zip");
        std::lock_guard lock(mutex_);
        zipBytes_ = test::slurp(dir_ / "update.zip");
        latest_ = test::TestUpstream::Response::json(
            R"({"build":)" + build +
            R"(,"url":"https://quillmeter.invalid/_app/update.zip","sha256":")" +
            checksum.value_or(hexOf(dir_ / "update.zip")) + "\"}");
    }

    std::vector<std::string> temporaryEntries() const {
        std::vector<std::string> out;
        for (const auto& item : std::filesystem::directory_iterator(dir_ / "tmp")) {
            out.push_back(item.path().filename());
        }
        return out;
    }

    test::TestCA ca_;
    test::TempDir dir_;
    test::TestUpstream server_{ca_, {kHost}};
    std::optional<WebClient> web_;
    Updater::Context context_;
    std::mutex mutex_;
    test::TestUpstream::Response latest_ = test::TestUpstream::Response::json("{}", 404);
    std::string zipBytes_;
};

}  // namespace quillmeter
