#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "PostgresServer.h"
#include "server/Store.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

// Every store test runs against SQLite and against a real PostgreSQL.
class StoreTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (GetParam() == "sqlite") {
            location_ = (dir_ / "store.db").string();
        } else {
            if (!test::PostgresServer::available()) GTEST_SKIP() << "PostgreSQL 15 is missing";
            location_ = test::PostgresServer::shared().database();
        }
    }

    std::unique_ptr<Store> open() {
        auto store = Store::open(location_, 4);
        if (!store) ADD_FAILURE() << store.error().description;
        return store ? std::move(*store) : nullptr;
    }

    static Store::Publication publication(std::uint32_t counter, const std::string& digest,
                                          const std::string& keyId = "key-A",
                                          const std::string& login = "Octo") {
        Store::Publication p;
        p.keyId = keyId;
        p.login = login;
        p.gistId = "0123abcd";
        p.attestationKind = "quillmeter-software";
        p.counter = counter;
        p.digest = digest;
        p.body = "{\"counter\":" + std::to_string(counter) + ",\"digest\":\"" + digest + "\"}";
        p.days["2026-12-" + std::to_string(10 + counter % 10)]["model-" + digest] = {
            static_cast<std::int64_t>(counter), 2, 3, 4};
        p.now = 1'700'000'000 + counter;
        return p;
    }

    test::TempDir dir_;
    std::string location_;
};

TEST_P(StoreTest, TheSchemaIsMadeOnceAndANewerOneIsRefused) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_EQ(*store->schemaVersion(), Store::kSchemaVersion);
        EXPECT_EQ(*store->publish(publication(1, "a")), Store::Outcome::stored);
    }
    auto again = open();  // the migrations are not applied twice, and data stays
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bodies("octo")->size(), 1u);
    auto db = Database::open(location_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->run("UPDATE schema_version SET version = 99", {}));
    auto newer = Store::open(location_);
    ASSERT_FALSE(newer);
    EXPECT_NE(newer.error().description.find("newer"), std::string::npos);
}

TEST_P(StoreTest, ACounterNeverGoesBackwards) {
    auto store = open();
    ASSERT_TRUE(store);
    struct Step {
        std::uint32_t counter;
        const char* digest;
        Store::Outcome expected;
    };
    const Step steps[] = {
        {5, "a", Store::Outcome::stored},   {5, "a", Store::Outcome::retry},
        {5, "b", Store::Outcome::conflict}, {4, "c", Store::Outcome::older},
        {6, "d", Store::Outcome::stored},   {5, "a", Store::Outcome::older},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.counter) + s.digest);
        auto outcome = store->publish(publication(s.counter, s.digest));
        ASSERT_TRUE(outcome) << outcome.error().description;
        EXPECT_EQ(*outcome, s.expected);
    }
    // What is kept is the last accepted summary, and only its daily totals.
    EXPECT_EQ(*store->bodies("OCTO"), std::vector<std::string>{publication(6, "d").body});
    auto days = *store->days("octo");
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].day, "2026-12-16");
    EXPECT_EQ(days[0].model, "model-d");
    auto devices = *store->devices("octo");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].firstPublish, 1'700'000'005);
    EXPECT_EQ(devices[0].lastPublish, 1'700'000'006);

    // The key's next summary under another login takes its totals there, unchanged rows too.
    auto moved = publication(7, "d", "key-A", "hubot");
    moved.days = publication(6, "d").days;
    ASSERT_EQ(*store->publish(moved), Store::Outcome::stored);
    EXPECT_TRUE(store->days("octo")->empty());
    ASSERT_EQ(store->days("hubot")->size(), 1u);
    EXPECT_EQ(store->days("hubot")->at(0).usage, (Usage{6, 2, 3, 4}));
}

TEST_P(StoreTest, RacingPublishersOfOneKeyEndWithTheHighestCounter) {
    // Two stores on one database stand for two server processes.
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first && second);
    constexpr int kThreads = 6;
    constexpr std::uint32_t kLast = 120;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Store& store = t % 2 == 0 ? *first : *second;
            for (std::uint32_t c = 1 + t; c <= kLast; c += kThreads) {
                if (!store.publish(publication(c, "x"))) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(*first->bodies("octo"), std::vector<std::string>{publication(kLast, "x").body});
    auto days = *second->days("octo");
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].usage.inputTokens, kLast);
}

TEST_P(StoreTest, PagesSumTheDevicesOfALoginWhateverItsCase) {
    auto store = open();
    ASSERT_TRUE(store);
    auto a = publication(1, "m", "key-A", "Octo");
    a.days = {{"2026-12-01", {{"m1", {10, 1, 0, 0}}}}, {"2026-12-02", {{"m1", {5, 0, 0, 0}}}}};
    auto b = publication(1, "m", "key-B", "octo");
    b.days = {{"2026-12-02", {{"m1", {1, 1, 1, 1}}, {"m2", {7, 0, 0, 0}}}}};
    b.now = a.now + 10;
    auto other = publication(1, "m", "key-C", "hubot");
    other.days = {{"2026-12-02", {{"m1", {100, 0, 0, 0}}}}};
    for (auto* p : {&a, &b, &other}) ASSERT_EQ(*store->publish(*p), Store::Outcome::stored);

    auto days = *store->days("OCTO");
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[1].day, "2026-12-02");
    EXPECT_EQ(days[1].model, "m1");
    EXPECT_EQ(days[1].usage, (Usage{6, 1, 1, 1}));
    EXPECT_EQ(store->days("octo", "2026-12-02")->size(), 2u);
    EXPECT_EQ(store->devices("octo")->size(), 2u);
    EXPECT_EQ(store->login("OcTo")->value_or(""), "octo");  // the last published spelling
    EXPECT_FALSE(store->login("nobody")->has_value());

    auto leaders = *store->leaders("2026-12-01", 10);
    ASSERT_EQ(leaders.size(), 2u);
    EXPECT_EQ(leaders[0].login, "hubot");
    EXPECT_EQ(leaders[0].tokens, 100);
    EXPECT_EQ(leaders[1].tokens, 10 + 1 + 5 + 4 + 7);
    EXPECT_EQ(store->leaders("2026-12-02", 10)->at(1).tokens, 5 + 4 + 7);

    // What GitHub said about a gist is kept and replaced.
    EXPECT_FALSE(store->binding("g1")->has_value());
    ASSERT_TRUE(store->saveBinding({"g1", "Octo", "key\n", "\"e1\"", 10}));
    ASSERT_TRUE(store->saveBinding({"g1", "Octo", "key2\n", "\"e2\"", 20}));
    auto binding = **store->binding("g1");
    EXPECT_EQ(binding.content, "key2\n");
    EXPECT_EQ(binding.etag, "\"e2\"");
    EXPECT_EQ(binding.checkedAt, 20);
    EXPECT_TRUE(store->ping());
}

TEST_P(StoreTest, ALostConnectionIsReplaced) {
    if (GetParam() != "postgresql") GTEST_SKIP() << "an SQLite file has no server to lose";
    auto store = open();
    ASSERT_TRUE(store && store->ping());
    // The database server ends every session of the store, as a restart would.
    auto admin = Database::open(location_);
    ASSERT_TRUE(admin);
    ASSERT_TRUE(
        (*admin)->run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                      "datname = current_database() AND pid <> pg_backend_pid()",
                      {}));
    EXPECT_FALSE(store->ping());  // the lost connection fails its one request
    EXPECT_TRUE(store->ping());   // and a new one takes its place
    EXPECT_EQ(*store->publish(publication(1, "a")), Store::Outcome::stored);
}

TEST_P(StoreTest, TheLogReachesTheDatabaseFileOutsideTheCommits) {
    if (GetParam() != "sqlite") GTEST_SKIP() << "PostgreSQL keeps its own log";
    auto store = open();
    ASSERT_TRUE(store);
    // Some 6 MB of bodies: past the log's length at which it is copied into the file.
    for (int k = 0; k < 100; ++k) {
        auto p = publication(1, "a", "key-" + std::to_string(k));
        p.body.append(64 * 1024, 'x');
        ASSERT_EQ(*store->publish(p), Store::Outcome::stored);
    }
    const auto file = dir_ / "store.db";
    for (int i = 0; i < 250 && std::filesystem::file_size(file) < 4'000'000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(std::filesystem::file_size(file), 4'000'000u);
    EXPECT_EQ(store->bodies("octo")->size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillmeter
