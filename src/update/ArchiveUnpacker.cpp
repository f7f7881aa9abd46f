#include "update/ArchiveUnpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "update/LibArchive.h"

namespace quillmeter {
namespace {

constexpr std::string_view kFailure = "couldn't unpack the update: ";

Error refused(const std::string& why) {
    return fail(std::string(kFailure) + why);
}

std::string inQuotes(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// The components of a relative path, without empty and "." ones.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

struct ArchiveDeleter {
    decltype(&::archive_read_free) free;
    void operator()(archive* a) const { free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

Result<ArchivePtr> open(const LibArchive& lib, const std::filesystem::path& file) {
    ArchivePtr a(lib.read_new(), ArchiveDeleter{lib.read_free});
    if (!a) return refused("out of memory");
    lib.read_support_format_zip(a.get());
    if (lib.read_open_filename(a.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) {
        return refused(lib.error_string(a.get()) ? lib.error_string(a.get())
                                                 : "the archive can't be opened");
    }
    return a;
}

// The next entry; none at the end of the archive.
Result<archive_entry*> next(const LibArchive& lib, archive* a) {
    archive_entry* entry = nullptr;
    const int status = lib.read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
    if (status < ARCHIVE_WARN) {
        const char* text = lib.error_string(a);
        return refused(text ? text : "the archive is damaged");
    }
    return entry;
}

std::string nameOf(const LibArchive& lib, archive_entry* entry) {
    const char* name = lib.entry_pathname_utf8(entry);
    if (name == nullptr) name = lib.entry_pathname(entry);
    return name ? name : "";
}

std::string linkOf(const LibArchive& lib, archive_entry* entry) {
    const char* target = lib.entry_symlink_utf8(entry);
    if (target == nullptr) target = lib.entry_symlink(entry);
    return target ? target : "";
}

std::string errnoText(const std::string& name) {
    return inQuotes(name) + ": " + std::strerror(errno);
}

// Opens (creating when missing) the folder `parts[0..count)` below `root`, one component at a
// time, never following a symbolic link.
Result<Descriptor> folder(int root, const std::vector<std::string>& parts, std::size_t count,
                          const std::string& name) {
    Descriptor current(::dup(root));
    for (std::size_t i = 0; i < count; ++i) {
        if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            return refused(errnoText(name));
        }
        Descriptor inner(::openat(current.get(), parts[i].c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.get() < 0) return refused(errnoText(name));
        current = std::move(inner);
    }
    return current;
}

}  // namespace

std::optional<std::string> ArchiveUnpacker::refusedName(std::string_view name) {
    if (name.empty()) return "an entry has no name";
    if (name.front() == '/') return inQuotes(name) + " is an absolute path";
    for (const std::string& part : components(name)) {
        if (part == "..") return inQuotes(name) + " contains \"..\"";
    }
    return std::nullopt;
}

std::optional<std::string> ArchiveUnpacker::refusedLink(std::string_view name,
                                                        std::string_view target) {
    // Only targets that lead down from the link's own folder are kept. Comparing depths
    // lexically would not be enough: "p -> q/.." climbs out when q is a link to ".".
    // A target without ".." stays below the folder of its link whatever links it passes.
    if (target.empty() || target.front() == '/')
        return inQuotes(name) + " links outside the folder";
    for (const std::string& part : components(target)) {
        if (part == "..") return inQuotes(name) + " links outside the folder";
    }
    return std::nullopt;
}

Result<void> ArchiveUnpacker::unpack(const std::filesystem::path& file,
                                     const std::filesystem::path& destination,
                                     const Limits& limits) {
    auto loaded = LibArchive::load();
    if (!loaded) return refused(loaded.error().description);
    const LibArchive& lib = **loaded;

    // First pass: every entry is checked before anything is written.
    {
        auto a = open(lib, file);
        if (!a) return a.error();
        std::uint64_t count = 0;
        std::uint64_t total = 0;
        for (;;) {
            auto entry = next(lib, a->get());
            if (!entry) return entry.error();
            if (*entry == nullptr) break;
            const std::string name = nameOf(lib, *entry);
            if (++count > limits.entries) {
                return refused("the archive has more than " + std::to_string(limits.entries) +
                               " entries");
            }
            if (auto why = refusedName(name)) return refused(*why);
            if (lib.entry_hardlink(*entry) != nullptr) {
                return refused(inQuotes(name) + " is a hard link");
            }
            const auto type = lib.entry_filetype(*entry);
            if (type == AE_IFLNK) {
                if (auto why = refusedLink(name, linkOf(lib, *entry))) return refused(*why);
            } else if (type != AE_IFREG && type != AE_IFDIR) {
                return refused(inQuotes(name) + " is a device or special file");
            }
            if (lib.entry_size_is_set(*entry)) {
                const auto size = static_cast<std::uint64_t>(lib.entry_size(*entry));
                if (size > limits.entry) {
                    return refused(inQuotes(name) + " is larger than " +
                                   std::to_string(limits.entry) + " bytes");
                }
                total += size;
                if (total > limits.total) {
                    return refused("the archive holds more than " + std::to_string(limits.total) +
                                   " bytes");
                }
            }
        }
    }

    // Second pass: the folder and its entries.
    if (::mkdir(destination.c_str(), 0700) != 0) return refused(errnoText(destination.string()));
    Descriptor root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return refused(errnoText(destination.string()));
    auto a = open(lib, file);
    if (!a) return a.error();
    std::uint64_t total = 0;
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
        auto entry = next(lib, a->get());
        if (!entry) return entry.error();
        if (*entry == nullptr) break;
        const std::string name = nameOf(lib, *entry);
        const auto parts = components(name);
        if (parts.empty()) continue;  // the folder itself
        const auto type = lib.entry_filetype(*entry);
        const std::size_t parents = type == AE_IFDIR ? parts.size() : parts.size() - 1;
        auto parent = folder(root.get(), parts, parents, name);
        if (!parent) return parent.error();
        if (type == AE_IFDIR) continue;
        if (type == AE_IFLNK) {
            if (::symlinkat(linkOf(lib, *entry).c_str(), parent->get(), parts.back().c_str()) !=
                0) {
                return refused(errnoText(name));
            }
            continue;
        }
        const mode_t mode = (lib.entry_perm(*entry) & 0111) != 0 ? 0755 : 0644;
        Descriptor out(::openat(parent->get(), parts.back().c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.get() < 0) return refused(errnoText(name));
        std::uint64_t written = 0;
        for (;;) {
            const la_ssize_t n = lib.read_data(a->get(), buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) {
                const char* text = lib.error_string(a->get());
                return refused(inQuotes(name) + ": " + (text ? text : "damaged"));
            }
            written += static_cast<std::uint64_t>(n);
            total += static_cast<std::uint64_t>(n);
            if (written > limits.entry) {
                return refused(inQuotes(name) + " is larger than " + std::to_string(limits.entry) +
                               " bytes");
            }
            if (total > limits.total) {
                return refused("the archive holds more than " + std::to_string(limits.total) +
                               " bytes");
            }
            for (la_ssize_t done = 0; done < n;) {
                const ssize_t w =
                    ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return refused(errnoText(name));
                done += w;
            }
        }
        if (::fsync(out.get()) != 0) return refused(errnoText(name));
    }
    return {};
}

}  // namespace quillmeter
