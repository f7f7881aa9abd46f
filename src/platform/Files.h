#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quillmeter {

// Whole-file reads and atomic replacement. Files that are replaced whole are written to a
// temporary file in the same directory, flushed to disk and renamed over the target, so a
// reader (or a crash) sees either the old or the new content, never a mix.
class Files {
  public:
    // The most `read` holds unless told otherwise.
    static constexpr std::size_t defaultLimit = std::size_t{1} << 30;

    // The whole content of a regular file of at most `limit` bytes. Fails with
    // "<path>: <reason>", at once for anything that is not a regular file (a FIFO, a device,
    // a folder: opening never waits for a writer) and for a file larger than `limit` (a sparse
    // file of any size included).
    static Result<std::string> read(const std::filesystem::path& path,
                                    std::size_t limit = defaultLimit);
    // Like read, but none when nothing is there (a dangling symbolic link included), so a
    // missing file can be told from one that exists and cannot be read.
    static Result<std::optional<std::string>> readIfPresent(const std::filesystem::path& path);

    // Replaces `path` by `bytes` atomically. The new file keeps the permission bits of the
    // file it replaces; a new file gets `mode` (before the umask). The directory must exist.
    static Result<void> replace(const std::filesystem::path& path, std::string_view bytes,
                                mode_t mode = 0644);

    // Creates `dir` and its missing parents; the directories created get `mode`.
    static Result<void> createDirectories(const std::filesystem::path& dir, mode_t mode = 0755);

    // One line of UTF-8 text with surrounding white space removed, or none when the file is
    // missing or unreadable. Used for the small state files.
    static std::optional<std::string> readLine(const std::filesystem::path& path);
};

}  // namespace quillmeter
