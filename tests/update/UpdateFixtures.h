// Archives and signed bundles made inside the tests: zips written with libarchive, bundles
// signed with the test key pair beside this file (never a build's key).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Files.h"
#include "update/BundleManifest.h"

namespace quillmeter::test {

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline const std::filesystem::path kKeyDir =
    std::filesystem::path(QUILLMETER_SOURCE_DIR) / "tests/update";
// The base64 public half of tests/update/test-update-key.pem.
inline std::string testPublicKey() {
    std::string text = slurp(kKeyDir / "test-update-key.pub");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// One entry of a zip made for a test.
struct ZipEntry {
    std::string name;
    std::string content;  // the data of a file, the target of a link
    unsigned type = AE_IFREG;
    unsigned mode = 0644;
    // A declared size other than the content's (for archives that claim more).
    long long size = -1;
};

// Writes `entries` as a zip at `path`.
inline void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.mode);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content.c_str());
        if (e.type == AE_IFREG) {
            archive_entry_set_size(entry,
                                   e.size >= 0 ? e.size : static_cast<long long>(e.content.size()));
        }
        if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
        archive_write_header(a, entry);
        if (e.type == AE_IFREG && !e.content.empty()) {
            archive_write_data(a, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// A zip of one empty stored entry whose Unix mode is `mode` (file type bits included), made
// by hand: libarchive's writer leaves out devices and FIFOs, which an attacker's zip can hold.
inline void writeRawZip(const std::filesystem::path& path, const std::string& name, unsigned mode) {
    std::string out;
    auto u16 = [&](unsigned v) { out += {char(v & 0xFF), char((v >> 8) & 0xFF)}; };
    auto u32 = [&](unsigned v) { u16(v & 0xFFFF), u16(v >> 16); };
    u32(0x04034b50), u16(20), u16(0), u16(0), u16(0), u16(0x21), u32(0), u32(0), u32(0);
    u16(static_cast<unsigned>(name.size())), u16(0);
    out += name;
    const auto directory = static_cast<unsigned>(out.size());
    u32(0x02014b50), u16(0x0314), u16(20), u16(0), u16(0), u16(0), u16(0x21), u32(0), u32(0);
    u32(0), u16(static_cast<unsigned>(name.size())), u16(0), u16(0), u16(0), u16(0);
    u32(mode << 16), u32(0);
    out += name;
    const auto size = static_cast<unsigned>(out.size()) - directory;
    u32(0x06054b50), u16(0), u16(0), u16(1), u16(1), u32(size), u32(directory), u16(0);
    (void)Files::replace(path, out);
}

// Lays out a bundle at `root`: bin/quillmeter (`executable`, mode 0755) and Info.json with
// the bundle identifier and build.
inline void makeBundle(const std::filesystem::path& root, const std::string& build,
                       const std::string& executable = "#!/bin/sh\nexit 0\n",
                       const std::string& bundleId = "org.quillmeter.Quillmeter") {
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "share/quillmeter");
    (void)Files::replace(root / "bin/quillmeter", executable, 0755);
    std::filesystem::permissions(root / "bin/quillmeter", std::filesystem::perms(0755));
    (void)Files::replace(root / "share/quillmeter/Info.json",
                         R"({"CFBundleIdentifier":")" + bundleId +
                             R"(","CFBundleShortVersionString":"1.0","CFBundleVersion":")" + build +
                             "\"}");
}

// Writes MANIFEST and MANIFEST.sig of the bundle at `root`, signed with the PEM key `keyPEM`.
inline void signBundle(const std::filesystem::path& root, const std::string& keyPEM) {
    auto manifest = BundleManifest::of(root);
    auto key = Crypto::privateKeyFromPEM(keyPEM);
    auto signature = Crypto::signEd25519(key->get(), *manifest);
    (void)Files::replace(root / BundleManifest::file, *manifest);
    (void)Files::replace(root / BundleManifest::signatureFile, *signature);
}

inline std::string testKeyPEM() {
    return slurp(kKeyDir / "test-update-key.pem");
}

// Zips the bundle at `root` as an update does: every file below the top folder "quillmeter".
inline void zipBundle(const std::filesystem::path& root, const std::filesystem::path& zip) {
    std::vector<ZipEntry> entries;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        const auto relative = item.path().lexically_relative(root).generic_string();
        const auto mode = static_cast<unsigned>(item.status().permissions()) & 0777;
        entries.push_back({"quillmeter/" + relative, slurp(item.path()), AE_IFREG, mode});
    }
    writeZip(zip, entries);
}

}  // namespace quillmeter::test
