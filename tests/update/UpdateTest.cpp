#include <gtest/gtest.h>

#include <regex>

#include "http/WebClient.h"
#include "update/Update.h"
#include "update/Updater.h"

namespace quillmeter {
namespace {

const std::string kHost = "quillmeter.invalid";
const std::string kSum = "29e48f0d69249a183fb64e04e4bbb269c67216ecf8dccaa623dc6331644e7139";

std::string manifest(const std::string& build, const std::string& url, const std::string& sum) {
    return R"({"build":)" + build + R"(,"url":")" + url + R"(","sha256":")" + sum + "\"}";
}

TEST(UpdateOffer, ANewerBuildOnThePublishingHostIsOffered) {
    auto offer =
        Update::offer(R"({"build":8,"url":"https://quillmeter.invalid/_app/q-8.zip","sha256":")" +
                          kSum + R"(","notes":"ignored"})",
                      7, kHost);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->build, 8);
    EXPECT_EQ(offer->url, "https://quillmeter.invalid/_app/q-8.zip");
    EXPECT_EQ(offer->sha256, kSum);

    std::string upper = kSum;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_TRUE(Update::offer(manifest("8", "https://quillmeter.invalid/z", upper), 7, kHost));
}

TEST(UpdateOffer, NothingIsOfferedForUnusableOrUnwantedManifests) {
    const std::string url = "https://quillmeter.invalid/_app/q.zip";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"same build", manifest("7", url, kSum)},
        {"older build", manifest("6", url, kSum)},
        {"http", manifest("8", "http://quillmeter.invalid/q.zip", kSum)},
        {"another host", manifest("8", "https://evil.example/q.zip", kSum)},
        {"a host that only starts alike", manifest("8", "https://quillmeter.invalid.evil/q", kSum)},
        {"user info before another host", manifest("8", "https://quillmeter.invalid@evil/q", kSum)},
        {"not a URL", manifest("8", "quillmeter.invalid/q.zip", kSum)},
        {"short checksum", manifest("8", url, kSum.substr(1))},
        {"long checksum", manifest("8", url, kSum + "0")},
        {"non-hex checksum", manifest("8", url, "g" + kSum.substr(1))},
        {"build as text", manifest("\"8\"", url, kSum)},
        {"fractional build", manifest("8.5", url, kSum)},
        {"missing sha256", R"({"build":8,"url":")" + url + "\"}"},
        {"missing url", R"({"build":8,"sha256":")" + kSum + "\"}"},
        {"missing build", R"({"url":")" + url + R"(","sha256":")" + kSum + "\"}"},
        {"not an object", "[8]"},
        {"not JSON", "<html>404</html>"},
        {"empty", ""},
    };
    for (const auto& [what, bytes] : cases) {
        EXPECT_FALSE(Update::offer(bytes, 7, kHost)) << what;
    }
}

TEST(UpdateTransient, OnlyNetworkFailuresAreTransient) {
    EXPECT_TRUE(Update::isTransient(fail(WebError::network, "Could not resolve host")));
    EXPECT_FALSE(Update::isTransient(fail(WebError::other, "SSL certificate problem")));
    EXPECT_FALSE(Update::isTransient(fail(WebError::tooLarge, "too large")));
    EXPECT_FALSE(Update::isTransient(fail(std::string(Updater::checksumFailure))));
}

TEST(UpdaterBuild, BuildTextsReadAsSignedDecimals) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"42", 42},
        {"+42", 42},
        {"-3", -3},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1.0", std::nullopt},
        {" 1", std::nullopt},
        {"1a", std::nullopt},
        {"+-1", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Updater::parseBuild(text), expected) << text;
}

TEST(UpdaterNames, StagingFolderNameAndAddresses) {
    auto name = Updater::stagingName();
    ASSERT_TRUE(name);
    EXPECT_TRUE(
        std::regex_match(*name, std::regex("quillmeter-update-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-"
                                           "[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << *name;
    EXPECT_NE(*name, *Updater::stagingName());
    Settings settings;
    settings.publishHost = "quillmeter.invalid";
    EXPECT_EQ(Updater::manifest(settings), "https://quillmeter.invalid/_app/latest.json");
    EXPECT_EQ(Updater::changelog(settings), "https://quillmeter.invalid/_app/CHANGELOG.txt");
}

}  // namespace
}  // namespace quillmeter
