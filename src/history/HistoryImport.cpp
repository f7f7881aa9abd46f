#include "history/HistoryImport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "history/CodexSessionWalk.h"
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
    // A failed write leaves no file, so the import simply runs again at the next start.
    (void)Files::replace(target, *text);
}

void HistoryImport::importCodexHistoryOnce(const fs::path& dataDir, const fs::path& home,
                                           std::chrono::system_clock::time_point now) {
    fs::path target = dataDir / kCodexHistoryFile;
    if (present(target)) return;
    History::Days days = CodexSessionWalk::scan(
        {home / ".codex" / "sessions", home / ".codex" / "archived_sessions"}, now,
        CodexSessionWalk::defaultThreads());
    auto text = JSON::compact(History::daysToJSON(days));
    if (!text) return;
    // As above: without a file the import runs again at the next start.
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
