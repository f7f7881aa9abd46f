#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/WebClient.h"
#include "platform/Bundle.h"
#include "platform/Result.h"
#include "platform/Settings.h"
#include "update/ArchiveUnpacker.h"

namespace quillmeter {

class Cancellation;

// Self-update from the publishing server. An update is a zip of a whole bundle (one top
// folder, `bundleName`, holding bin/quillmeter and share/quillmeter/), offered by the manifest
// at `manifest()` (see Update), and signed by its share/quillmeter/MANIFEST and MANIFEST.sig
// (see BundleManifest) with the update signing key whose public half is a build setting.
//
// No state: every attempt fetches, downloads and stages anew. `stage` blocks the calling
// thread on the network and the disk; the application runs it off its main executor.
class Updater {
  public:
    static constexpr std::string_view checksumFailure =
        "update download doesn't match its checksum";
    static constexpr std::string_view signatureFailure =
        "update isn't signed and notarised by quillmeter";
    static constexpr std::string_view notNewerFailure = "update isn't newer than this build";
    static constexpr std::string_view noKeyFailure =
        "updates are off: this build has no update signing key";
    static constexpr std::string_view badKeyFailure =
        "updates are off: this build's update signing key is not a valid key";
    // The folder of the bundle inside an update's zip.
    static constexpr std::string_view bundleName = "quillmeter";
    // The largest manifest read.
    static constexpr std::size_t manifestLimit = 64 * 1024;

    struct Context {
        Settings settings;  // publishHost, bundleId, updateKey
        const WebClient* web = nullptr;
        // Ends a transfer early; none when the caller never cancels.
        const Cancellation* cancel = nullptr;
        // The running bundle, whose build an update must exceed.
        Bundle bundle{std::filesystem::path()};
        // Where downloads and staging folders go; empty: temporaryDirectory().
        std::filesystem::path temporary;
        std::uint64_t downloadLimit = std::uint64_t{512} << 20;
        ArchiveUnpacker::Limits limits;
    };

    // A verified bundle ready to be installed.
    struct Staged {
        std::int64_t build = 0;
        std::filesystem::path application;  // the bundle folder inside its staging folder
    };

    static constexpr std::string_view packageManaged = "updates come from your package manager";

    // Why the bundle must not replace itself, or none when it may: a bundle a package manager
    // installed (Bundle::installedBy) belongs to it, and gives `packageManaged`.
    static std::optional<std::string> unavailable(const Bundle& bundle);

    // "https://<publishing host>/_app/latest.json" and "…/_app/CHANGELOG.txt".
    static std::string manifest(const Settings& settings);
    static std::string changelog(const Settings& settings);

    // The bundle's version text ("CFBundleShortVersionString" of its Info.json), or "dev".
    static std::string currentVersion(const Bundle& bundle);
    // The bundle's build ("CFBundleVersion" read as a decimal integer with an optional sign),
    // or 0.
    static std::int64_t currentBuild(const Bundle& bundle);
    // A build text as a decimal integer with an optional leading "+" or "-"; none otherwise.
    static std::optional<std::int64_t> parseBuild(std::string_view text);

    // $TMPDIR when it names a folder, else /tmp.
    static std::filesystem::path temporaryDirectory();
    // "quillmeter-update-" followed by a fresh random UUID in upper case.
    static Result<std::string> stagingName();

    // Why a build with these settings takes no updates: `noKeyFailure` when no update signing
    // key is configured, `badKeyFailure` when it is not the base64 of an Ed25519 public key of
    // large order (a key of small order would accept signatures made without its private key).
    // None when updates can be checked.
    static std::optional<std::string_view> keyProblem(const Settings& settings);

    // One attempt up to a verified bundle: none at once, fetching nothing, when the running
    // bundle may not update itself (`unavailable`); fails at once, asking nothing of the
    // network, with `keyProblem`; fetches the manifest; none when it offers nothing newer;
    // otherwise downloads the archive (removed again whatever happens), checks its SHA-256,
    // unpacks it into a new staging folder (0700) in the temporary directory, verifies the
    // bundle in it and its build. Fails with the transfer's error, or with one of the failure
    // texts above or the unpacker's; the staging folder is removed on failure.
    static Result<std::optional<Staged>> stage(const Context& context);

    // Whether the bundle at `application` is signed by the update signing key (every file as
    // listed in its signed MANIFEST, none added), carries `settings.bundleId`, and has an
    // executable bin/quillmeter. Fails with `signatureFailure`.
    static Result<void> verify(const std::filesystem::path& application, const Settings& settings);

    // The build of the bundle at `application` ("CFBundleVersion" of its Info.json), or none.
    static std::optional<std::int64_t> signedBuild(const std::filesystem::path& application);

    // Puts the staged bundle in place of the one at `bundle` and starts it: the staged bundle
    // is moved (or, from another file system, copied) beside `bundle`, the two are swapped in
    // one rename where the file system can (else two renames, the old bundle kept until the
    // new one is in place, and put back if that fails), the old copy's own files (those its
    // MANIFEST lists) and the staging folder are removed, and bin/quillmeter of `bundle` is
    // started detached two seconds later. Then `terminate` is called: the program is to quit in
    // order.
    //
    // Refuses, touching nothing, when `bundle` holds anything its MANIFEST does not list (the
    // program was put in a folder it shares, such as ~/.local, or runs from a build tree):
    // replacing the folder would take the other files with it, and for a bundle a package
    // manager installed (`packageManaged`). Fails, leaving the bundle whole, when it cannot be
    // replaced (a folder the user cannot write); fails after the replacement when the relaunch
    // cannot be started. The staging folder is removed on failure too.
    static Result<void> install(const std::filesystem::path& staged,
                                const std::filesystem::path& bundle,
                                const std::function<void()>& terminate);

    // Clears what an interrupted install left beside `bundle` (".<name>.update-*" and
    // ".<name>.old-*" folders): their own files, as their MANIFEST lists them, and the folders
    // left empty. Anything else in them stays. The running instance calls it once at start,
    // when no install of its own can be under way.
    static void removeLeftovers(const std::filesystem::path& bundle);

  private:
    static Result<void> swapAndRelaunch(const std::filesystem::path& staged,
                                        const std::filesystem::path& bundle,
                                        const std::function<void()>& terminate);
};

}  // namespace quillmeter
