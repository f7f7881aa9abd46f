#include <gtest/gtest.h>

#include "app/PublishedText.h"
#include "http/WebClient.h"

namespace quillmeter {
namespace {

TEST(PublishedTextTest, TheLineSaysHowTheLastPublishEnded) {
    EXPECT_EQ(PublishedText::after(fail(WebError::network, "Could not resolve host: x"), 0),
              "offline, will publish when back");
    EXPECT_EQ(PublishedText::after(fail(WebError::other, "SSL certificate problem"), 0),
              "publish failed: SSL certificate problem");
    EXPECT_EQ(PublishedText::after(fail("not connected to GitHub"), 0),
              "publish failed: not connected to GitHub");
    EXPECT_TRUE(PublishedText::after({}, 0).starts_with("published "));
    EXPECT_EQ(PublishedText::entering("WDJB-MJHT"), "enter WDJB-MJHT at GitHub (copied)");
}

TEST(PublishedTextTest, TheTimeOfDayKeepsTheLocalesFormWithoutSeconds) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"%H:%M:%S", "%I:%M:%S %p", "%H:%M"},            // C, en_GB
        {"%T", "", "%H:%M"},                             // de_DE, fr_FR
        {"%r", "%I:%M:%S %p", "%I:%M %p"},               // en_US
        {"%H.%M.%S", "", "%H.%M"},                       // fi_FI
        {"%H時%M分%S秒", "%p%I時%M分%S秒", "%H時%M分"},  // ja_JP
        {"%l:%M:%S %p %Z", "", "%l:%M %p %Z"},           // en_AU style with a zone
        {"", "", "%H:%M"},
    };
    for (const auto& [format, twelve, expected] : cases) {
        EXPECT_EQ(PublishedText::withoutSeconds(format, twelve), expected) << format;
    }
}

}  // namespace
}  // namespace quillmeter
