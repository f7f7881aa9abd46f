#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quillmeter {

// Unpacks an update's zip archive (libarchive) into a new private folder, refusing whatever
// could reach outside it or fill the disk. The archive is read twice: first every entry is
// checked and nothing is written; then the folder is created (0700) and filled, each path
// opened one component at a time without following any symbolic link, so an entry can only
// ever land inside the folder.
//
// Refused: absolute paths; paths with a ".." component; symbolic links whose target is
// absolute or has a ".." component (links may only lead down); hard links; devices, FIFOs and
// sockets; an entry larger than `Limits::entry`, a total larger than `Limits::total` or more than
// `Limits::entries` entries (sizes are checked as declared and again as actually read); an
// entry that appears twice. Files keep only the executable bits of their mode (0755 or 0644,
// less the umask); folders are 0755.
class ArchiveUnpacker {
  public:
    struct Limits {
        std::uint64_t entry = std::uint64_t{512} << 20;
        std::uint64_t total = std::uint64_t{1} << 30;
        std::uint64_t entries = 100000;
    };

    // Unpacks `archive` into `destination`, which must not exist yet. Fails with
    // "couldn't unpack the update: " followed by what was refused or could not be done; a
    // folder already partly filled is left in place.
    static Result<void> unpack(const std::filesystem::path& archive,
                               const std::filesystem::path& destination, const Limits& limits);

    // Why an entry named `name` is refused, or none. Pure.
    static std::optional<std::string> refusedName(std::string_view name);
    // Why a symbolic link named `name` pointing at `target` is refused, or none. Pure.
    static std::optional<std::string> refusedLink(std::string_view name, std::string_view target);
};

}  // namespace quillmeter
