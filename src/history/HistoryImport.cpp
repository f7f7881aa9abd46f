#include "history/HistoryImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "history/CodexHistoryScanner.h"
#include "platform/Files.h"
#include "platform/JSON.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string utcDay(std::time_t t) {
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr) return "1970-01-01";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Feeds one log file to the scanner, reading it in blocks. A file that cannot be opened or
// read to its end, or is not a regular file, adds nothing.
void scanFile(const fs::path& path, CodexHistoryScanner& scanner, std::vector<char>& buffer) {
    // O_NONBLOCK: a FIFO named like a log must not stall the start.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    CodexHistoryScanner::Session session(scanner);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return;  // unreadable: passed over, nothing of it counts
        }
        if (n == 0) break;
        session.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    session.finish();
}

// Every "*.jsonl" file below `root` at any depth, hidden ones included. Links to directories
// are not followed. A directory that cannot be listed contributes nothing, and the walk goes
// on with the others.
void walk(const fs::path& root, CodexHistoryScanner& scanner, std::vector<char>& buffer) {
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            std::error_code typeError;
            if (entry.is_directory(typeError) && !entry.is_symlink(typeError)) {
                pending.push_back(entry.path());
            } else if (entry.path().extension() == ".jsonl") {
                scanFile(entry.path(), scanner, buffer);
            }
        }
    }
}

}  // namespace

std::string HistoryImport::creationDay(const fs::path& file,
                                       std::chrono::system_clock::time_point now) {
    struct statx sx {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        // File systems without a birth time: the key file is written once, so its last
        // modification is its creation.
        if (sx.stx_mask & STATX_BTIME) return utcDay(static_cast<std::time_t>(sx.stx_btime.tv_sec));
        if (sx.stx_mask & STATX_MTIME) return utcDay(static_cast<std::time_t>(sx.stx_mtime.tv_sec));
    }
    return utcDay(std::chrono::system_clock::to_time_t(now));
}

void HistoryImport::importHistoryOnce(const fs::path& dataDir, const fs::path& home) {
    fs::path target = dataDir / kHistoryFile;
    if (present(target)) return;
    std::string installDay = creationDay(dataDir / "key-id", std::chrono::system_clock::now());
    auto bytes = Files::read(home / ".claude" / "stats-cache.json");
    if (!bytes) return;
    auto history = History::fromStatsCache(*bytes, installDay);
    if (!history) return;
    auto text = JSON::compact(history->toJSON());
    if (!text) return;
    (void)Files::replace(target, *text);
}

void HistoryImport::importCodexHistoryOnce(const fs::path& dataDir, const fs::path& home,
                                           std::chrono::system_clock::time_point now) {
    fs::path target = dataDir / kCodexHistoryFile;
    if (present(target)) return;
    CodexHistoryScanner scanner(now);
    // Blocks small enough to stay in the processor's cache between reading and scanning.
    std::vector<char> buffer(128 * 1024);
    walk(home / ".codex" / "sessions", scanner, buffer);
    walk(home / ".codex" / "archived_sessions", scanner, buffer);
    auto text = JSON::compact(History::daysToJSON(scanner.days()));
    if (!text) return;
    (void)Files::replace(target, *text);
}

std::optional<History> HistoryImport::frozenHistory(const fs::path& dataDir) {
    std::optional<History> claude;
    if (auto bytes = Files::read(dataDir / kHistoryFile)) {
        if (auto doc = JSON::parse(*bytes)) claude = History::fromJSON(*doc);
    }
    History::Days codex;
    if (auto bytes = Files::read(dataDir / kCodexHistoryFile)) {
        if (auto doc = JSON::parse(*bytes)) {
            if (auto days = History::daysFromJSON(*doc)) codex = std::move(*days);
        }
    }
    if (!claude) {
        if (codex.empty()) return std::nullopt;
        claude = History{};
    }
    return claude->merging(codex);
}

}  // namespace quillmeter
