#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "history/History.h"

namespace quillmeter {

// The one-time imports of usage history into the data directory and the snapshot that every
// summary carries. The signer runs these on its own executor; none of them fails its caller:
// what cannot be read is skipped, and a failed write leaves no file, so the import is tried
// again at the next start. Files are replaced atomically, never left partly written.
class HistoryImport {
  public:
    static constexpr const char* kHistoryFile = "history.json";
    static constexpr const char* kCodexHistoryFile = "history-codex.json";

    // Imports Claude Code's statistics file (".claude/stats-cache.json" below `home`) into
    // "history.json" in `dataDir`, unless that file exists already. The installation day is
    // the UTC day on which "key-id" in `dataDir` was created (today when that is unknown).
    // An unreadable or malformed statistics file writes nothing.
    static void importHistoryOnce(const std::filesystem::path& dataDir,
                                  const std::filesystem::path& home);

    // Scans Codex's session logs (".codex/sessions", then ".codex/archived_sessions" below
    // `home`, every "*.jsonl" file at any depth) for usage before `now` and writes it to
    // "history-codex.json" in `dataDir`, even when there is none, unless that file exists
    // already. Memory stays bounded by the longest line of a log.
    static void importCodexHistoryOnce(
        const std::filesystem::path& dataDir, const std::filesystem::path& home,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    // The imported Claude history merged with the Codex days (Claude entries win), read
    // afresh from `dataDir`; none when there is no Claude history and no Codex day. A missing,
    // unreadable or malformed file counts as absent.
    static std::optional<History> frozenHistory(const std::filesystem::path& dataDir);

    // The UTC day ("yyyy-MM-dd") on which `file` was created, or of `now` when that cannot be
    // read.
    static std::string creationDay(const std::filesystem::path& file,
                                   std::chrono::system_clock::time_point now);
};

}  // namespace quillmeter
