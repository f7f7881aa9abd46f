#include "ledger/Generations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "attest/CBOR.h"
#include "platform/Crypto.h"
#include "platform/Files.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;

// What leaves the top of the data directory with the identity: the key's own files and the
// gist that names the key. "key-id" goes last (see `removeOwned`).
constexpr std::string_view kOwned[] = {"ledger.jsonl", "summary.json", "attestation.b64", "gist-id",
                                       "key-id"};
// What a generation keeps a copy of and the top keeps too: the history its summaries carry and
// the login that published it.
constexpr std::string_view kShared[] = {"history.json", "history-codex.json", "github-login"};

constexpr std::string_view kClosing = ".closing-";

Error systemError(const fs::path& path, int err) {
    return fail(path.string() + ": " + std::strerror(err));
}

// Flushes a file's or a directory's entry list to disk.
Result<void> sync(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError(path, errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return systemError(path, err);
    return {};
}

// `from` at `to` too: a hard link, or a durable copy where the file system has none.
Result<void> place(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EXDEV && errno != EPERM && errno != EMLINK) return systemError(to, errno);
    std::error_code ec;
    fs::copy_file(from, to, ec);
    if (ec) return fail(to.string() + ": " + ec.message());
    return sync(to);
}

std::optional<int> numberOf(const std::string& name) {
    int n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec != std::errc() || end != name.data() + name.size() || n <= 0 || name[0] == '0') {
        return std::nullopt;
    }
    return n;
}

// Removes the identity's files from the top, "key-id" last, so that a crash partway leaves
// the marker that the close is unfinished.
// `afterFirst` (tests) runs once the first file is gone.
Result<void> removeOwned(const fs::path& data, const std::function<void()>& afterFirst = {}) {
    for (std::string_view name : kOwned) {
        if (::unlink((data / name).c_str()) != 0 && errno != ENOENT) {
            return systemError(data / name, errno);
        }
        if (afterFirst && name == kOwned[0]) afterFirst();
    }
    return sync(data);
}

}  // namespace

std::optional<std::string> Generations::format(const fs::path& dir) {
    auto text = Files::read(dir / "attestation.b64", 1 << 20);
    auto bytes = text ? Crypto::fromBase64(*text) : std::nullopt;
    auto object = bytes ? CBOR::decode(*bytes) : std::nullopt;
    const CBOR* fmt = object ? (*object)["fmt"] : nullptr;
    if (fmt == nullptr || fmt->text() == nullptr) return std::nullopt;
    return *fmt->text();
}

std::string Generations::kindName(std::string_view format) {
    if (format == "tpm") return "TPM";
    if (format == "quillmeter-software") return "software";
    return format.empty() ? std::string("unknown") : std::string(format);
}

std::int64_t Generations::ledgerLines(const fs::path& dir) {
    auto ledger = Files::read(dir / "ledger.jsonl");
    if (!ledger) return 0;
    std::int64_t n = 0;
    std::size_t start = 0;
    while (start < ledger->size()) {
        std::size_t end = ledger->find('\n', start);
        if (end == std::string::npos) end = ledger->size();
        if (end > start) ++n;
        start = end + 1;
    }
    return n;
}

std::vector<Generations::Closed> Generations::closed(const fs::path& data) {
    std::vector<Closed> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data / kFolder, ec)) {
        auto number = numberOf(entry.path().filename().string());
        if (!number || !entry.is_directory(ec)) continue;
        Closed g;
        g.number = *number;
        g.dir = entry.path();
        if (auto id = Files::read(g.dir / "key-id", 4096)) g.keyId = *id;
        g.format = format(g.dir).value_or("");
        g.lines = ledgerLines(g.dir);
        out.push_back(std::move(g));
    }
    std::sort(out.begin(), out.end(),
              [](const Closed& a, const Closed& b) { return a.number < b.number; });
    return out;
}

Result<void> Generations::finishInterrupted(const fs::path& data) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data / kFolder, ec)) {
        if (entry.path().filename().string().starts_with(kClosing)) {
            fs::remove_all(entry.path(), ec);
            if (ec) return fail(entry.path().string() + ": " + ec.message());
        }
    }
    if (!interrupted(data)) return {};
    return removeOwned(data);
}

bool Generations::interrupted(const fs::path& data) {
    auto generations = closed(data);
    if (generations.empty() || generations.back().keyId.empty()) return false;
    auto current = Files::read(data / "key-id", 4096);
    return current && *current == generations.back().keyId;
}

Result<int> Generations::close(const fs::path& data, const std::function<void(Step)>& after) {
    if (auto finished = finishInterrupted(data); !finished) return finished.error();
    if (!fs::exists(data / "key-id")) return fail("there is no device key to close");
    auto generations = closed(data);
    const int number = generations.empty() ? 1 : generations.back().number + 1;
    const fs::path folder = data / kFolder;
    if (auto made = Files::createDirectories(folder); !made) return made.error();
    const fs::path closing = folder / (std::string(kClosing) + std::to_string(number));
    const fs::path closedDir = folder / std::to_string(number);
    if (::mkdir(closing.c_str(), 0755) != 0) return systemError(closing, errno);

    std::error_code ec;
    auto placeAll = [&](auto& names) -> Result<void> {
        for (std::string_view name : names) {
            if (!fs::exists(data / name, ec)) continue;
            if (auto placed = place(data / name, closing / name); !placed) return placed;
        }
        return {};
    };
    Result<void> placed = placeAll(kOwned);
    if (placed) placed = placeAll(kShared);
    if (!placed) {
        fs::remove_all(closing, ec);
        return placed.error();
    }
    if (auto synced = sync(closing); !synced) return synced.error();
    if (after) after(Step::linked);

    // The one step that decides: before it the data directory is as it was, after it the
    // generation is closed.
    if (::rename(closing.c_str(), closedDir.c_str()) != 0) {
        int err = errno;
        fs::remove_all(closing, ec);
        return systemError(closedDir, err);
    }
    if (auto synced = sync(folder); !synced) return synced.error();
    if (after) after(Step::renamed);

    if (auto removed = removeOwned(data,
                                   [&] {
                                       if (after) after(Step::removedOne);
                                   });
        !removed) {
        return removed.error();
    }
    return number;
}

}  // namespace quillmeter
