#include "update/Updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "platform/Crypto.h"
#include "platform/Ed25519Point.h"
#include "platform/Files.h"
#include "session/DetachedProcess.h"
#include "update/BundleManifest.h"
#include "update/Update.h"

namespace quillmeter {
namespace fs = std::filesystem;
namespace {

// A random (version 4) UUID in upper case, 8-4-4-4-12.
Result<std::string> uuid() {
    auto bytes = Crypto::randomBytes(16);
    if (!bytes) return bytes.error();
    std::string& b = *bytes;
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    std::string hex = Crypto::hex(b);
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return text;
}

// Removes a file when the scope ends; a failed removal is ignored.
struct RemovedAtEnd {
    fs::path path;
    ~RemovedAtEnd() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

Error replaceFailure(const fs::path& bundle, const std::string& why) {
    return fail("couldn't replace " + bundle.string() + ": " + why);
}

constexpr std::string_view stagingPrefix = "quillmeter-update-";

// Removes the staging folder that holds `staged` when it is one (see stagingName).
void removeStaging(const fs::path& staged) {
    const fs::path staging = staged.parent_path();
    if (!staging.filename().string().starts_with(stagingPrefix)) return;
    std::error_code ignored;
    fs::remove_all(staging, ignored);
}

}  // namespace

std::string Updater::manifest(const Settings& settings) {
    return "https://" + settings.publishHost + "/_app/latest.json";
}

std::string Updater::changelog(const Settings& settings) {
    return "https://" + settings.publishHost + "/_app/CHANGELOG.txt";
}

std::string Updater::currentVersion(const Bundle& bundle) {
    return bundle.info("CFBundleShortVersionString").value_or("dev");
}

std::int64_t Updater::currentBuild(const Bundle& bundle) {
    return signedBuild(bundle.root()).value_or(0);
}

std::optional<std::int64_t> Updater::parseBuild(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    // Read as unsigned so that the most negative build still fits.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const auto max = static_cast<std::uint64_t>(INT64_MAX);
    if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> Updater::signedBuild(const fs::path& application) {
    const auto text = Bundle(application).info("CFBundleVersion");
    if (!text) return std::nullopt;
    return parseBuild(*text);
}

fs::path Updater::temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::error_code ec;
    if (tmp != nullptr && *tmp == '/' && fs::is_directory(tmp, ec)) return tmp;
    return "/tmp";
}

Result<std::string> Updater::stagingName() {
    auto id = uuid();
    if (!id) return id.error();
    return std::string(stagingPrefix) + *id;
}

std::optional<std::string_view> Updater::keyProblem(const Settings& settings) {
    if (settings.updateKey.empty()) return noKeyFailure;
    const auto key = Crypto::fromBase64(settings.updateKey);
    if (!key || !Ed25519Point::isPublicKey(*key)) return badKeyFailure;
    return std::nullopt;
}

Result<void> Updater::verify(const fs::path& application, const Settings& settings) {
    const Error failure = fail(std::string(signatureFailure));
    const auto key = Crypto::fromBase64(settings.updateKey);
    if (!key || !BundleManifest::check(application, *key)) return failure;
    if (Bundle(application).info("CFBundleIdentifier") != settings.bundleId) return failure;
    struct stat info {};
    const Bundle bundle(application);
    if (::lstat(bundle.executable().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & S_IXUSR) == 0) {
        return failure;
    }
    return {};
}

std::optional<std::string> Updater::unavailable(const Bundle& bundle) {
    if (bundle.installedBy() == "package") return std::string(packageManaged);
    return std::nullopt;
}

Result<std::optional<Updater::Staged>> Updater::stage(const Context& context) {
    if (unavailable(context.bundle)) return std::optional<Staged>();
    if (auto problem = keyProblem(context.settings)) return fail(std::string(*problem));
    const std::int64_t current = currentBuild(context.bundle);
    WebRequest request;
    request.url = manifest(context.settings);
    request.limit = manifestLimit;
    auto answer = context.web->perform(request, context.cancel);
    if (!answer) return answer.error();
    // The status is not examined: a body that is not a manifest offers nothing.
    const auto offer = Update::offer(answer->body, current, context.settings.publishHost);
    if (!offer) return std::optional<Staged>();

    const fs::path temporary = context.temporary.empty() ? temporaryDirectory() : context.temporary;
    // A file of our own (mkstemp: new, 0600) for the download, so that nobody else's file or
    // link in a shared temporary folder is written through.
    std::string pattern = (temporary / "quillmeter-download-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return fail(temporary.string() + ": " + std::strerror(errno));
    ::close(fd);
    const RemovedAtEnd download{pattern};

    WebRequest get;
    get.url = offer->url;
    get.file = download.path;
    get.limit = context.downloadLimit;
    auto fetched = context.web->perform(get, context.cancel);
    if (!fetched) return fetched.error();

    auto digest = Crypto::sha256File(download.path);
    if (!digest) return digest.error();
    const std::string hex = Crypto::hex(
        std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
    if (hex != lowered(offer->sha256)) return fail(std::string(checksumFailure));

    auto name = stagingName();
    if (!name) return name.error();
    const fs::path staging = temporary / *name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(staging, ec))) return fail(staging.string() + ": exists");
    const fs::path application = staging / bundleName;
    auto staged = [&]() -> Result<std::optional<Staged>> {
        if (auto unpacked = ArchiveUnpacker::unpack(download.path, staging, context.limits);
            !unpacked) {
            return unpacked.error();
        }
        if (auto verified = verify(application, context.settings); !verified) {
            return verified.error();
        }
        const auto build = signedBuild(application);
        if (!build || *build <= current) return fail(std::string(notNewerFailure));
        return std::optional<Staged>(Staged{*build, application});
    }();
    // A failed attempt leaves nothing: the next one stages anew.
    if (!staged) removeStaging(application);
    return staged;
}

Result<void> Updater::install(const fs::path& staged, const fs::path& bundle,
                              const std::function<void()>& terminate) {
    // The package manager's files are never replaced behind its back.
    Result<void> result = {};
    if (auto why = unavailable(Bundle(bundle))) {
        result = fail(*why);
    } else {
        result = swapAndRelaunch(staged, bundle, terminate);
    }
    if (!result) removeStaging(staged);
    return result;
}

Result<void> Updater::swapAndRelaunch(const fs::path& staged, const fs::path& bundle,
                                      const std::function<void()>& terminate) {
    // The bundle's folder is swapped whole: it must hold the program and nothing else.
    auto foreign = BundleManifest::foreignEntry(bundle);
    if (!foreign) return replaceFailure(bundle, foreign.error().description);
    if (*foreign) {
        return replaceFailure(bundle, "it holds " + (*foreign)->string() +
                                          ", which is not one of Quillmeter's files; Quillmeter "
                                          "updates itself only in a folder of its own");
    }
    auto id = uuid();
    if (!id) return id.error();
    const std::string name = bundle.filename().string();
    // The new bundle first goes beside the old one, on the same file system, so that putting
    // it in place is a rename and the old one stays whole until then.
    const fs::path incoming = bundle.parent_path() / ("." + name + ".update-" + *id);
    std::error_code ec;
    fs::rename(staged, incoming, ec);
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        fs::copy(staged, incoming, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 ec);
    }
    if (ec) {
        std::error_code ignored;
        fs::remove_all(incoming, ignored);
        return replaceFailure(bundle, ec.message());
    }

    // The swap: one atomic exchange where the file system has it; else the old bundle moves
    // aside, the new one takes its place, and the old one comes back if that fails.
    fs::path outgoing = incoming;
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
        const int exchangeError = errno;
        std::error_code ignored;
        if (exchangeError != EINVAL && exchangeError != ENOSYS && exchangeError != EOPNOTSUPP) {
            fs::remove_all(incoming, ignored);
            return replaceFailure(bundle, std::strerror(exchangeError));
        }
        outgoing = bundle.parent_path() / ("." + name + ".old-" + *id);
        if (::rename(bundle.c_str(), outgoing.c_str()) != 0) {
            const int error = errno;
            fs::remove_all(incoming, ignored);
            return replaceFailure(bundle, std::strerror(error));
        }
        if (::rename(incoming.c_str(), bundle.c_str()) != 0) {
            const int error = errno;
            (void)::rename(outgoing.c_str(), bundle.c_str());
            fs::remove_all(incoming, ignored);
            return replaceFailure(bundle, std::strerror(error));
        }
    }
    // The old bundle's own files (the running executable stays mapped) and the staging folder
    // go; what is left (failed removals, a file that appeared since the check) is cleared at
    // the next start, as far as it is the program's own.
    (void)BundleManifest::remove(outgoing);
    removeStaging(staged);

    auto relaunched = DetachedProcess::start(
        "/bin/sh", {"-c", "sleep 2; exec \"$0\"", Bundle(bundle).executable().string()});
    if (!relaunched) return relaunched.error();
    terminate();
    return {};
}

void Updater::removeLeftovers(const fs::path& bundle) {
    const std::string name = bundle.filename().string();
    const std::string update = "." + name + ".update-";
    const std::string old = "." + name + ".old-";
    std::error_code ec;
    for (fs::directory_iterator it(bundle.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!entry.starts_with(update) && !entry.starts_with(old)) continue;
        std::error_code statusError;
        if (!fs::is_directory(it->symlink_status(statusError))) continue;
        (void)BundleManifest::remove(it->path());
    }
}

}  // namespace quillmeter
