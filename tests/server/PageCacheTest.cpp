#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "server/PageCache.h"

namespace quillmeter {
namespace {

ServerResponse page(std::string body) {
    return ServerResponse::html(200, std::move(body));
}

TEST(PageCacheUnitTest, KeepsPagesWithinItsBudgetAgeAndDay) {
    PageCache cache(25, 60);
    const std::int64_t t = 1000;
    cache.keep("page", "a", "2026-12-16", t, cache.ticket("a"), page("aaaaaaaaaa"));
    cache.keep("page", "b", "2026-12-16", t, cache.ticket("b"), page("bbbbbbbbbb"));
    ASSERT_TRUE(cache.find("page", "A", "2026-12-16", t + 1));  // any case; now the newest
    cache.keep("page", "c", "2026-12-16", t, cache.ticket("c"), page("cccccccccc"));
    EXPECT_EQ(cache.bytes(), 20u);
    EXPECT_FALSE(cache.find("page", "b", "2026-12-16", t + 1));  // least recently used
    EXPECT_EQ(cache.find("page", "a", "2026-12-16", t + 1)->bytes(), "aaaaaaaaaa");

    struct Case {
        const char* name;
        const char* kind;
        const char* day;
        std::int64_t now;
    };
    const Case misses[] = {
        {"another kind", "badge", "2026-12-16", t + 1},
        {"another day", "page", "2026-12-17", t + 1},
        {"as old as clients keep it", "page", "2026-12-16", t + 60},
        {"a clock gone back", "page", "2026-12-16", t - 1},
    };
    for (const Case& c : misses) {
        SCOPED_TRACE(c.name);
        cache.keep("page", "a", "2026-12-16", t, cache.ticket("a"), page("aaaaaaaaaa"));
        EXPECT_FALSE(cache.find(c.kind, "a", c.day, c.now));
    }

    // A publish forgets the login's pages, and a page read from the database before it
    // is not kept after it.
    cache.keep("page", "a", "2026-12-16", t, cache.ticket("a"), page("aaaaaaaaaa"));
    cache.keep("json", "a", "2026-12-16", t, cache.ticket("a"), page("[]"));
    const std::uint64_t before = cache.ticket("a");
    cache.forget("A");
    EXPECT_FALSE(cache.find("page", "a", "2026-12-16", t + 1));
    EXPECT_FALSE(cache.find("json", "a", "2026-12-16", t + 1));
    EXPECT_TRUE(cache.find("page", "c", "2026-12-16", t + 1));
    cache.keep("page", "a", "2026-12-16", t, before, page("stale"));
    EXPECT_FALSE(cache.find("page", "a", "2026-12-16", t + 1));
    // Larger than the whole budget: not kept, nothing else dropped for it.
    cache.keep("page", "d", "2026-12-16", t, cache.ticket("d"), page(std::string(26, 'd')));
    EXPECT_FALSE(cache.find("page", "d", "2026-12-16", t + 1));
    EXPECT_TRUE(cache.find("page", "c", "2026-12-16", t + 1));
}

class PageCacheTest : public test::ServerFixture {};

// Two server processes on one database: each keeps its own pages, so one shows another's
// publish once its kept page is as old as clients are told to keep it; its own publishes
// show at once.
TEST_F(PageCacheTest, APageShowsAnotherProcesssPublishWithinItsAge) {
    now = 1'797'379'200 + 3600;
    std::unique_ptr<ServerApp> other = makeApp(config);
    ASSERT_EQ(post(body(published())).status, 200);
    const std::string first(get("/octocat").bytes());
    ASSERT_NE(first.find("<small>today</small>404</div>"), std::string::npos) << first;
    const std::string firstJSON(get("/octocat.json").bytes());

    Summary more;
    more.records = 1;
    more.days["2026-12-16"]["m"] = {1000, 0, 0, 0};
    ServerRequest publish;
    publish.method = "POST";
    publish.path = "/api/publish";
    publish.body = body(signedWithDeviceKey(*more.encoded(), 4000));
    ASSERT_EQ(other->handle(publish).status, 200);

    EXPECT_EQ(get("/octocat").bytes(), first);
    EXPECT_EQ(get("/octocat.json").bytes(), firstJSON);
    now += 60;
    EXPECT_NE(get("/octocat").bytes().find("<small>today</small>1&#8201;000</div>"),
              std::string::npos);
    EXPECT_NE(get("/octocat.json").bytes(), firstJSON);
}

}  // namespace
}  // namespace quillmeter
