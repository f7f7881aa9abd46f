#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "history/CodexSessionWalk.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

const char* kModels[] = {"gpt-5-codex", "gpt-5", "o3"};

// A log of `model` whose one report raises the running total to `input` tokens in and one out,
// on `day`, with a bulky line of `bulk` bytes between the turn context and the report.
std::string log(const std::string& model, const std::string& day, std::int64_t input,
                std::size_t bulk, const std::string& extra = "") {
    return R"({"timestamp":")" + day +
           R"(T01:00:00.000Z","type":"turn_context","payload":{"model":")" + model + "\"}}\n" +
           R"({"type":"response_item","payload":{"type":"message","text":")" +
           std::string(bulk, 'x') + extra + "\"}}\n" + R"({"timestamp":")" + day +
           R"(T01:00:01.500Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"output_tokens":1}}}})" + "\n";
}

TEST(CodexSessionWalkTest, ManyLogsGiveTheSameTotalsOnAnyNumberOfThreads) {
    test::TempDir home;
    const fs::path roots[] = {home / "sessions", home / "archived"};
    History::Days expected;
    for (int i = 0; i < 120; ++i) {
        std::string day = "2025-01-0" + std::to_string(1 + i % 5);
        std::string model = kModels[i % 3];
        // Every tenth log has a line longer than a read block; every seventh is not UTF-8.
        std::size_t bulk = i % 10 == 0 ? 300000 : 100 + static_cast<std::size_t>(i) * 37;
        bool invalid = i % 7 == 3;
        std::string name = std::string(i % 2 == 0 ? "sessions/" : "archived/") +
                           (i % 4 == 0 ? ".hidden/" : "2025/") + std::to_string(i % 3) +
                           "/rollout-" + std::to_string(i) + ".jsonl";
        home.write(name, log(model, day, i + 1, bulk, invalid ? "caf\xC3(" : "caf\xC3\xA9"));
        if (!invalid) expected[day][model].add(Usage{i + 1, 1, 0, 0});
    }
    // Named like logs but unreadable or not regular files: passed over.
    for (const fs::path& root : roots) {
        fs::create_symlink(root / "missing", root / "gone.jsonl");
        fs::create_symlink(root / "loop.jsonl", root / "loop.jsonl");
        ASSERT_EQ(::mkfifo((root / "pipe.jsonl").c_str(), 0600), 0);
        fs::create_directory_symlink(root / "2025", root / "dir.jsonl");
        // Opens as a regular file, but reading it fails.
        if (fs::exists("/proc/self/mem")) fs::create_symlink("/proc/self/mem", root / "mem.jsonl");
    }

    for (unsigned threads : {0u, 1u, 2u, 3u, 8u}) {
        auto days = CodexSessionWalk::scan({roots[0], roots[1], home / "absent"},
                                           system_clock::now(), threads);
        EXPECT_EQ(days, expected) << threads << " threads";
    }
    EXPECT_TRUE(CodexSessionWalk::scan({home / "absent"}, system_clock::now(), 2).empty());
}

}  // namespace
}  // namespace quillmeter
