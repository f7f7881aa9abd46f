// HistoryImport::importCodexHistoryOnce over a generated Codex sessions tree of about 1 GB
// (2,000 logs of turn contexts, running token totals and bulky response lines of a few KB),
// against `cat` of the same files to /dev/null, both with a warm page cache. Target: within
// 2x of cat. Also prints the peak resident memory, which must not grow with the tree.
//
// The tree is written below a fresh temporary directory and removed afterwards. Arguments:
// [total MB, default 1024] [files, default 2000]. Not run by ctest.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "history/CodexSessionWalk.h"
#include "history/HistoryImport.h"
#include "platform/Files.h"
#include "platform/JSON.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct TempTree {
    fs::path root;
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "quillmeter-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
    }
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const char* kModels[] = {"gpt-5-codex", "gpt-5", "o3"};

class Generator {
  public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // Text as Codex writes it inside JSON strings: code and shell output with escaped line
    // feeds, quotes and tabs, identifiers with underscores, some non-ASCII text and an
    // occasional escaped control character.
    std::string text(std::size_t size) {
        static const char* words[] = {"fn",
                                      "let",
                                      "mut",
                                      "self.inner",
                                      "return",
                                      "Ok(())",
                                      "\\n",
                                      "\\n    ",
                                      "\\\"path\\\"",
                                      "\\t",
                                      "cargo",
                                      "test",
                                      "--",
                                      "src/main.rs:42:7",
                                      "error[E0308]:",
                                      "token_usage",
                                      "parse_line",
                                      "std::fs::read_to_string",
                                      "=>",
                                      "{",
                                      "}",
                                      "if",
                                      "else",
                                      "match",
                                      "\\u001b[32m",
                                      "caf\xC3\xA9",
                                      "\xE2\x86\x92",
                                      "const",
                                      "struct",
                                      "impl",
                                      "0x7f",
                                      "//",
                                      "TODO:",
                                      "assert_eq!",
                                      "async",
                                      "await",
                                      "Vec<u8>",
                                      "#[derive(Debug)]"};
        std::string s;
        s.reserve(size + 32);
        while (s.size() < size) {
            s += words[rng_() % (sizeof words / sizeof *words)];
            s += ' ';
        }
        return s;
    }

    std::string base64(std::size_t size) {
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s(size, 'A');
        for (char& c : s) c = alphabet[rng_() % 64];
        return s;
    }

    std::size_t between(std::size_t low, std::size_t high) {
        return low + rng_() % (high - low + 1);
    }

    std::mt19937_64& rng() { return rng_; }

  private:
    std::mt19937_64 rng_;
};

std::string stamp(int day, std::int64_t second) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:%02d.%03dZ", 1 + day / 28,
                  1 + day % 28, static_cast<int>(second / 3600 % 24),
                  static_cast<int>(second / 60 % 60), static_cast<int>(second % 60),
                  static_cast<int>(second * 37 % 1000));
    return buf;
}

// One session log of about `size` bytes; its expected usage is added to `expected`.
std::string session(Generator& g, int index, std::size_t size,
                    quillmeter::History::Days& expected) {
    int day = index % 300;
    std::int64_t second = 3600 + index % 1000;
    std::string out;
    out.reserve(size + 65536);
    out +=
        R"({"timestamp":")" + stamp(day, second) +
        R"(","type":"session_meta","payload":{"id":"0199a1b2-c3d4-7e5f-8a9b-)" +
        std::to_string(100000000000 + index) +
        R"(","cwd":"/home/user/project","originator":"codex_cli_rs","cli_version":"0.41.0","instructions":")" +
        g.text(2000) + R"(","git":{"commit_hash":"3f2a1b","branch":"main"}}})" + "\n";
    std::int64_t input = 0, cached = 0, output = 0, reasoning = 0;
    std::string model;
    while (out.size() < size) {
        second += 7;
        model = kModels[g.between(0, 2)];
        out +=
            R"({"timestamp":")" + stamp(day, second) +
            R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
            g.text(g.between(100, 600)) + "\"}]}}\n";
        out +=
            R"({"timestamp":")" + stamp(day, second) +
            R"(","type":"turn_context","payload":{"cwd":"/home/user/project","approval_policy":"on-request","sandbox_policy":{"mode":"workspace-write","network_access":false,"exclude_tmpdir_env_var":false,"exclude_slash_tmp":false},"model":")" +
            model + R"(","effort":"medium","summary":"auto"}})" + "\n";
        std::size_t calls = g.between(2, 8);
        for (std::size_t c = 0; c < calls && out.size() < size; ++c) {
            second += 3;
            std::string ts = stamp(day, second);
            out +=
                R"({"timestamp":")" + ts +
                R"(","type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"**Inspecting the parser**"}],"content":null,"encrypted_content":"gAAAAA)" +
                g.base64(g.between(1500, 4000)) + "\"}}\n";
            out +=
                R"({"timestamp":")" + ts +
                R"(","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg -n parse_line src\"],\"workdir\":\"/home/user/project\"}","call_id":"call_)" +
                g.base64(24) + "\"}}\n";
            out +=
                R"({"timestamp":")" + ts +
                R"(","type":"response_item","payload":{"type":"function_call_output","call_id":"call_x","output":"{\"output\":\")" +
                g.text(g.between(1000, 9000)) +
                R"(\",\"metadata\":{\"exit_code\":0,\"duration_seconds\":0.2}}"}})" + "\n";
            std::int64_t dIn = static_cast<std::int64_t>(g.between(500, 20000));
            std::int64_t dCached =
                static_cast<std::int64_t>(g.between(0, static_cast<std::size_t>(dIn)));
            std::int64_t dOut = static_cast<std::int64_t>(g.between(10, 2000));
            input += dIn;
            cached += dCached;
            output += dOut;
            reasoning += dOut / 2;
            out +=
                R"({"timestamp":")" + ts +
                R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
                std::to_string(input) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
                R"(,"output_tokens":)" + std::to_string(output) + R"(,"reasoning_output_tokens":)" +
                std::to_string(reasoning) + R"(,"total_tokens":)" + std::to_string(input + output) +
                R"(},"last_token_usage":{"input_tokens":)" + std::to_string(dIn) +
                R"(,"cached_input_tokens":)" + std::to_string(dCached) + R"(,"output_tokens":)" +
                std::to_string(dOut) +
                R"(},"model_context_window":272000},"rate_limits":{"primary":{"used_percent":12.0,"window_minutes":299,"resets_in_seconds":8123},"secondary":{"used_percent":3.0,"window_minutes":10079,"resets_in_seconds":500000}}}})" +
                "\n";
            quillmeter::Usage& u = expected[stamp(day, second).substr(0, 10)][model];
            u.inputTokens += dIn - dCached;
            u.cacheReadInputTokens += dCached;
            u.outputTokens += dOut;
        }
        out += R"({"timestamp":")" + stamp(day, second) +
               R"(","type":"event_msg","payload":{"type":"agent_message","message":")" +
               g.text(g.between(200, 1500)) + "\"}}\n";
    }
    return out;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Processor time (user and system) used so far by this process or by its finished children.
double cpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    auto sec = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Wall and processor seconds of one run.
struct Timing {
    double wall = 0;
    double cpu = 0;
};

// The peak resident memory since the last resetPeak(), from /proc.
long peakKB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    std::fclose(f);
    return kb;
}

void resetPeak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t totalMB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    int files = argc > 2 ? std::atoi(argv[2]) : 2000;
    TempTree tree;
    fs::path home = tree.root / "home";
    fs::path data = tree.root / "data";
    fs::create_directories(data);

    Generator g(42);
    quillmeter::History::Days expected;
    std::size_t bytes = 0;
    const std::size_t average = totalMB * 1024 * 1024 / static_cast<std::size_t>(files);
    for (int i = 0; i < files; ++i) {
        fs::path dir = home / ".codex" / (i % 10 == 9 ? "archived_sessions" : "sessions") /
                       std::to_string(2025) / std::to_string(1 + i % 12) /
                       std::to_string(1 + i % 28);
        fs::create_directories(dir);
        std::string log = session(g, i, g.between(average / 4, average * 7 / 4), expected);
        bytes += log.size();
        if (!quillmeter::Files::replace(dir / ("rollout-" + std::to_string(i) + ".jsonl"), log)) {
            std::fprintf(stderr, "cannot write the tree\n");
            return 1;
        }
    }
    long generationKB = peakKB();
    resetPeak();
    std::printf("tree: %d files, %.1f MB in %s\n", files, static_cast<double>(bytes) / 1e6,
                tree.root.c_str());

    std::string catCommand = "find '" + (home / ".codex").string() +
                             "' -name '*.jsonl' -type f -print0 | xargs -0 cat > /dev/null";
    auto runCat = [&] {
        auto start = Clock::now();
        double cpu = cpuSeconds(RUSAGE_CHILDREN);
        if (std::system(catCommand.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
        return Timing{seconds(Clock::now() - start), cpuSeconds(RUSAGE_CHILDREN) - cpu};
    };
    auto runImport = [&] {
        fs::remove(data / "history-codex.json");
        auto start = Clock::now();
        double cpu = cpuSeconds(RUSAGE_SELF);
        quillmeter::HistoryImport::importCodexHistoryOnce(data, home);
        return Timing{seconds(Clock::now() - start), cpuSeconds(RUSAGE_SELF) - cpu};
    };

    runCat();  // warm the page cache
    std::vector<Timing> cats, imports;
    for (int round = 0; round < 7; ++round) {
        cats.push_back(runCat());
        imports.push_back(runImport());
    }
    auto median = [](std::vector<Timing> runs, double Timing::*field) {
        std::sort(runs.begin(), runs.end(),
                  [&](const Timing& a, const Timing& b) { return a.*field < b.*field; });
        return runs[runs.size() / 2].*field;
    };
    double cat = median(cats, &Timing::wall), scan = median(imports, &Timing::wall);
    double catCPU = median(cats, &Timing::cpu), scanCPU = median(imports, &Timing::cpu);

    auto written =
        quillmeter::JSON::parse(quillmeter::Files::read(data / "history-codex.json").value());
    bool correct = written && quillmeter::History::daysFromJSON(*written) == expected;

    double mb = static_cast<double>(bytes) / 1e6;
    std::printf("median of 7 runs, wall clock and processor time (user + system), %u threads:\n",
                quillmeter::CodexSessionWalk::defaultThreads());
    std::printf("cat to /dev/null:        %.3f s  %6.0f MB/s   cpu %.3f s  %6.0f MB/s\n", cat,
                mb / cat, catCPU, mb / catCPU);
    std::printf("importCodexHistoryOnce:  %.3f s  %6.0f MB/s   cpu %.3f s  %6.0f MB/s\n", scan,
                mb / scan, scanCPU, mb / scanCPU);
    std::printf("ratio import/cat:        %.2fx wall, %.2fx cpu (target at most 2x)\n", scan / cat,
                scanCPU / catCPU);
    std::printf("peak resident memory: %ld KB while generating, %ld KB while scanning\n",
                generationKB, peakKB());
    std::printf("result: %s (%zu days)\n", correct ? "correct" : "WRONG", expected.size());
    return correct ? 0 : 1;
}
