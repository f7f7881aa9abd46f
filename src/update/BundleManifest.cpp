#include "update/BundleManifest.h"

#include <algorithm>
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

}  // namespace quillmeter
