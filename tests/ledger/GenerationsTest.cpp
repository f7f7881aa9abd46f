#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "attest/CBOREncoder.h"
#include "ledger/Generations.h"
#include "platform/Crypto.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;

std::string attestation(const std::string& format) {
    CBOREncoder cbor;
    cbor.map(1).text("fmt").text(format);
    return Crypto::base64(cbor.data());
}

// A data directory with one identity's files, the shared ones and one that is no identity's.
std::map<std::string, std::string> identity(const std::string& key) {
    return {{"key-id", key},
            {"attestation.b64", attestation("quillmeter-software")},
            {"ledger.jsonl", "line 1 of " + key + "\nline 2\n"},
            {"summary.json", "{\"key_id\":\"" + key + "\"}"},
            {"gist-id", "abc123"}};
}

const std::map<std::string, std::string> kShared = {{"history.json", "{\"days\":{}}"},
                                                    {"history-codex.json", "{}"},
                                                    {"github-login", "someone"},
                                                    {"claude-proxy.pem", "PEM"}};

class GenerationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& files : {identity("key-A="), kShared}) {
            for (const auto& [name, bytes] : files) home.write("data/" + name, bytes);
        }
    }

    // The top of the data directory holds no identity, and every shared file is still there.
    void expectTopWithoutIdentity() {
        for (const auto& [name, bytes] : identity("key-A=")) {
            EXPECT_FALSE(fs::exists(data / name)) << name;
        }
        for (const auto& [name, bytes] : kShared) EXPECT_EQ(home.read("data/" + name), bytes);
    }

    void expectClosed(int number, const std::string& key) {
        const std::string dir = "data/generations/" + std::to_string(number) + "/";
        for (const auto& [name, bytes] : identity(key)) EXPECT_EQ(home.read(dir + name), bytes);
        for (const auto& [name, bytes] : kShared) {
            if (name != "claude-proxy.pem") {
                EXPECT_EQ(home.read(dir + name), bytes) << name;
            }
        }
        EXPECT_FALSE(fs::exists(home / (dir + "claude-proxy.pem")));
    }

    test::TempDir home;
    fs::path data = home / "data";
};

TEST_F(GenerationsTest, ClosingKeepsEveryFileAndLeavesTheTopForANewIdentity) {
    auto first = Generations::close(data);
    ASSERT_TRUE(first.ok()) << first.error().description;
    EXPECT_EQ(*first, 1);
    expectClosed(1, "key-A=");
    expectTopWithoutIdentity();

    // A second identity closes as the next generation; the first is not touched.
    for (const auto& [name, bytes] : identity("key-B=")) home.write("data/" + name, bytes);
    auto second = Generations::close(data);
    ASSERT_TRUE(second.ok()) << second.error().description;
    EXPECT_EQ(*second, 2);
    expectClosed(1, "key-A=");
    expectClosed(2, "key-B=");

    // Folders that are no generation are not listed.
    fs::create_directories(data / "generations" / "notes");
    fs::create_directories(data / "generations" / "07");
    auto closed = Generations::closed(data);
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].number, 1);
    EXPECT_EQ(closed[0].keyId, "key-A=");
    EXPECT_EQ(closed[0].format, "quillmeter-software");
    EXPECT_EQ(closed[0].lines, 2);
    EXPECT_EQ(closed[1].keyId, "key-B=");

    // Nothing left to close.
    auto none = Generations::close(data);
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().description.find("no device key"), std::string::npos);
    EXPECT_EQ(Generations::closed(data).size(), 2u);
}

TEST_F(GenerationsTest, ACrashHalfwayLeavesTheOldStateOrTheNewOne) {
    using Step = Generations::Step;
    struct Case {
        Step crashAfter;
        bool closed;  // whether the identity is closed once the next look has finished it
    };
    for (const Case c :
         {Case{Step::linked, false}, Case{Step::renamed, true}, Case{Step::removedOne, true}}) {
        SCOPED_TRACE(static_cast<int>(c.crashAfter));
        test::TempDir other;
        const fs::path dir = other / "data";
        for (const auto& files : {identity("key-A="), kShared}) {
            for (const auto& [name, bytes] : files) other.write("data/" + name, bytes);
        }
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)Generations::close(dir, [&](Step step) {
                if (step == c.crashAfter) ::_exit(0);
            });
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        EXPECT_EQ(Generations::interrupted(dir), c.closed);
        ASSERT_TRUE(Generations::finishInterrupted(dir).ok());
        EXPECT_FALSE(Generations::interrupted(dir));
        EXPECT_FALSE(fs::exists(dir / "generations" / ".closing-1"));
        if (c.closed) {
            ASSERT_EQ(Generations::closed(dir).size(), 1u);
            for (const auto& [name, bytes] : identity("key-A=")) {
                EXPECT_EQ(other.read("data/generations/1/" + name), bytes) << name;
                EXPECT_FALSE(fs::exists(dir / name)) << name;
            }
        } else {
            EXPECT_TRUE(Generations::closed(dir).empty());
            for (const auto& [name, bytes] : identity("key-A=")) {
                EXPECT_EQ(other.read("data/" + name), bytes) << name;
            }
        }
        for (const auto& [name, bytes] : kShared) EXPECT_EQ(other.read("data/" + name), bytes);
    }
}

}  // namespace
}  // namespace quillmeter
