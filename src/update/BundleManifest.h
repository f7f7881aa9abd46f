#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quillmeter {

// The signed list of a bundle's files, which stands for code signing: the bundle's
// share/quillmeter/MANIFEST lists the SHA-256 of every regular file of the bundle but the
// manifest and its signature, one line per file, sorted by path (byte order):
//
//     <64 lower-case hexadecimal digits> SP SP <path relative to the bundle, "/"-separated> LF
//
// (the output of `sha256sum`), and share/quillmeter/MANIFEST.sig holds the 64-byte Ed25519
// signature (RFC 8032) of MANIFEST's exact bytes by the update signing key. A bundle holds
// only directories and regular files; anything else (a symbolic link, a device) cannot be
// listed and makes the bundle unsigned.
class BundleManifest {
  public:
    static constexpr std::string_view file = "share/quillmeter/MANIFEST";
    static constexpr std::string_view signatureFile = "share/quillmeter/MANIFEST.sig";
    // The largest MANIFEST read.
    static constexpr std::size_t limit = std::size_t{4} << 20;

    // The manifest text of the bundle at `root` as it is on disk. Fails when a file cannot be
    // read, or an entry is neither a directory nor a regular file or has a line break in its
    // name.
    static Result<std::string> of(const std::filesystem::path& root);

    // Whether the bundle at `root` is exactly what the holder of the private half of
    // `publicKey` (32 raw bytes) signed: MANIFEST.sig verifies over MANIFEST, and MANIFEST is
    // the manifest text of the bundle as it is (every file listed, none changed, none added).
    // Fails with a text that says which of these does not hold.
    static Result<void> check(const std::filesystem::path& root, std::string_view publicKey);

    // The paths the MANIFEST of the bundle at `root` lists, with MANIFEST and MANIFEST.sig
    // themselves: the files the program installed there. Fails when MANIFEST is missing, too
    // large, or has a line that is not "<64 hexadecimal digits>  <relative path>".
    static Result<std::set<std::string>> listed(const std::filesystem::path& root);

    // The first entry under `root` that is not the program's own: neither a regular file its
    // MANIFEST lists nor a folder on the way to one (a link, a device, another program's file,
    // an empty folder). None when the folder holds the bundle and nothing else. Does not
    // descend into what it names. Fails as `listed` does.
    static Result<std::optional<std::filesystem::path>> foreignEntry(
        const std::filesystem::path& root);

    // Removes the files the MANIFEST of `root` lists, then each folder left empty, `root`
    // included; anything else stays where it is. True when `root` is gone. A folder without a
    // readable MANIFEST is left whole.
    static bool remove(const std::filesystem::path& root);
};

}  // namespace quillmeter
