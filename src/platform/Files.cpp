#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace quillmeter {
namespace {

Error errnoError(const std::filesystem::path& path, int err) {
    return fail(path.string() + ": " + std::strerror(err));
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(digits[rng() % 36]);
    return s;
}

}  // namespace

Result<std::string> Files::read(const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, before the
    // type check could refuse it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errnoError(path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return errnoError(path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(path.string() + ": not a regular file");
    }
    auto tooLarge = [&] {
        ::close(fd);
        return fail(path.string() + ": larger than " + std::to_string(limit) + " bytes");
    };
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return tooLarge();
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return errnoError(path, err);
        }
        if (n == 0) break;
        // The file may have grown since fstat.
        if (static_cast<size_t>(n) > limit - out.size()) return tooLarge();
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::optional<std::string>> Files::readIfPresent(const std::filesystem::path& path) {
    auto bytes = read(path);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::optional<std::string>();
    return bytes.error();
}

Result<void> Files::replace(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::filesystem::path temp = dir / ("." + path.filename().string() + ".tmp-" + randomSuffix());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errnoError(path, errno);
    // Keep the exact bits of the file being replaced, whatever the umask says.
    if (existing.st_mode != 0) (void)::fchmod(fd, mode);
    if (!writeAll(fd, bytes) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return errnoError(path, err);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return errnoError(path, err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return errnoError(path, err);
    }
    // Make the rename itself durable. The file is already in place and whole, so a folder that
    // cannot be flushed costs durability across a power cut only, not the write.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<void> Files::createDirectories(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(dir.string() + ": not a directory");
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto parent = createDirectories(dir.parent_path(), mode);
        if (!parent) return parent;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errnoError(dir, errno);
    return {};
}

std::optional<std::string> Files::readLine(const std::filesystem::path& path) {
    auto content = read(path);
    if (!content) return std::nullopt;
    const std::string& s = *content;
    const char* ws = " \t\r\n\v\f";
    size_t begin = s.find_first_not_of(ws);
    if (begin == std::string::npos) return std::string();
    size_t end = s.find_last_not_of(ws);
    return s.substr(begin, end - begin + 1);
}

}  // namespace quillmeter
