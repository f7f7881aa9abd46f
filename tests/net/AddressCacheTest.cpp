#include <gtest/gtest.h>

#include "net/AddressCache.h"

namespace quillmeter {
namespace {

using Clock = AddressCache::Clock;
using Addresses = std::vector<std::string>;

TEST(AddressCacheTest, KeepsEachHostAndPortForItsLifetimeUntilForgotten) {
    const Clock::time_point t0;
    AddressCache cache;
    cache.keep("api.anthropic.com", 443, {"160.79.104.10", "2607:6bc0::10"}, t0);
    cache.keep("api.anthropic.com", 8443, {"10.0.0.1"}, t0);
    cache.keep("example.com", 443, {}, t0);  // nothing to keep

    EXPECT_EQ(cache.find("api.anthropic.com", 443, t0 + std::chrono::seconds(59)),
              (Addresses{"160.79.104.10", "2607:6bc0::10"}));
    EXPECT_EQ(cache.find("api.anthropic.com", 8443, t0), Addresses{"10.0.0.1"});
    EXPECT_EQ(cache.find("example.com", 443, t0), std::nullopt);
    EXPECT_EQ(cache.find("API.anthropic.com", 80, t0), std::nullopt);

    cache.forget("api.anthropic.com", 8443);
    EXPECT_EQ(cache.find("api.anthropic.com", 8443, t0), std::nullopt);

    // Expired entries are gone, and a later resolution starts a new lifetime.
    EXPECT_EQ(cache.find("api.anthropic.com", 443, t0 + AddressCache::lifetime), std::nullopt);
    EXPECT_EQ(cache.size(), 0U);
    cache.keep("api.anthropic.com", 443, {"160.79.104.11"}, t0 + AddressCache::lifetime);
    EXPECT_EQ(cache.find("api.anthropic.com", 443, t0 + std::chrono::seconds(100)),
              Addresses{"160.79.104.11"});
}

TEST(AddressCacheTest, AFullCacheMakesRoomWithTheEntryThatExpiresFirst) {
    const Clock::time_point t0;
    const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
    AddressCache cache;
    for (std::size_t i = 0; i < AddressCache::capacity; ++i)
        cache.keep("h" + std::to_string(i), 443, {"10.0.0.1"}, at(static_cast<int>(i)));
    cache.keep("h0", 443, {"10.0.0.2"}, at(50));  // resolved again: now the last to expire
    cache.keep("new", 443, {"10.0.0.3"}, at(55));

    EXPECT_EQ(cache.size(), AddressCache::capacity);
    EXPECT_EQ(cache.find("new", 443, at(55)), Addresses{"10.0.0.3"});
    EXPECT_EQ(cache.find("h0", 443, at(55)), Addresses{"10.0.0.2"});
    EXPECT_EQ(cache.find("h1", 443, at(55)), std::nullopt);
    EXPECT_EQ(cache.find("h2", 443, at(55)), Addresses{"10.0.0.1"});
}

}  // namespace
}  // namespace quillmeter
