#include "update/BundleManifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Files.h"

namespace quillmeter {
namespace fs = std::filesystem;

Result<std::string> BundleManifest::of(const fs::path& root) {
    std::error_code ec;
    std::vector<std::string> paths;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        const std::string relative = it->path().lexically_relative(root).generic_string();
        if (relative.find_first_of("\r\n") != std::string::npos) {
            return fail("the bundle has a file name with a line break");
        }
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) {
            return fail(relative + " is neither a file nor a folder");
        }
        if (relative != file && relative != signatureFile) paths.push_back(relative);
    }
    if (ec) return fail(root.string() + ": " + ec.message());
    std::sort(paths.begin(), paths.end());
    std::string text;
    for (const std::string& path : paths) {
        auto digest = Crypto::sha256File(root / path);
        if (!digest) return digest.error();
        const auto& d = *digest;
        text += Crypto::hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
        text += "  " + path + "\n";
    }
    return text;
}

Result<void> BundleManifest::check(const fs::path& root, std::string_view publicKey) {
    std::error_code ec;
    const auto size = fs::file_size(root / file, ec);
    if (ec) return fail(std::string(file) + ": " + ec.message());
    if (size > limit) return fail(std::string(file) + " is too large");
    auto manifest = Files::read(root / file);
    if (!manifest) return manifest.error();
    auto signature = Files::read(root / signatureFile);
    if (!signature) return signature.error();
    if (!Crypto::verifyEd25519(publicKey, *manifest, *signature)) {
        return fail(std::string(signatureFile) + " is not a signature of " + std::string(file) +
                    " by the update signing key");
    }
    auto actual = of(root);
    if (!actual) return actual.error();
    if (*actual != *manifest) {
        return fail("the bundle's files are not those of " + std::string(file));
    }
    return {};
}

Result<std::set<std::string>> BundleManifest::listed(const fs::path& root) {
    auto manifest = Files::read(root / file, limit);
    if (!manifest) return manifest.error();
    std::set<std::string> paths{std::string(file), std::string(signatureFile)};
    std::string_view rest = *manifest;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return fail(std::string(file) + " does not end a line");
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        const bool digits =
            line.size() > 66 &&
            std::all_of(line.begin(), line.begin() + 64,
                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
            line.substr(64, 2) == "  ";
        const std::string path(line.substr(digits ? 66 : 0));
        const fs::path relative(path);
        if (!digits || relative.is_absolute() ||
            std::any_of(relative.begin(), relative.end(),
                        [](const fs::path& part) { return part == ".." || part == "."; })) {
            return fail(std::string(file) + " has a line that is not a file's digest and path");
        }
        paths.insert(path);
    }
    return paths;
}

Result<std::optional<fs::path>> BundleManifest::foreignEntry(const fs::path& root) {
    auto files = listed(root);
    if (!files) return files.error();
    // The folders on the way to a listed file.
    std::set<std::string> folders;
    for (const std::string& path : *files) {
        for (fs::path up = fs::path(path).parent_path(); !up.empty(); up = up.parent_path()) {
            folders.insert(up.generic_string());
        }
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        const std::string relative = it->path().lexically_relative(root).generic_string();
        if (fs::is_directory(status) && folders.contains(relative)) continue;
        if (fs::is_regular_file(status) && files->contains(relative)) continue;
        return std::optional<fs::path>(it->path());
    }
    if (ec) return fail(root.string() + ": " + ec.message());
    return std::optional<fs::path>();
}

bool BundleManifest::remove(const fs::path& root) {
    auto files = listed(root);
    if (!files) return false;
    std::set<std::string, std::greater<>> folders;
    for (const std::string& path : *files) {
        const fs::path target = root / path;
        struct stat info {};
        // Only what is still a file of ours: a link or folder put in its place stays.
        if (::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(target.c_str());
        for (fs::path up = fs::path(path).parent_path(); !up.empty(); up = up.parent_path()) {
            folders.insert(up.generic_string());
        }
    }
    // Deepest first: a folder's own folders come after it in reverse order.
    for (const std::string& folder : folders) ::rmdir((root / folder).c_str());
    return ::rmdir(root.c_str()) == 0;
}

}  // namespace quillmeter
