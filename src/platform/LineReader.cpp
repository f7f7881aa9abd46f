#include "platform/LineReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quillmeter {

Result<LineReader> LineReader::open(const std::filesystem::path& path, std::size_t maxLine) {
    // O_NONBLOCK: a FIFO would otherwise hold the open until a writer came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(path.string() + ": not a regular file");
    }
    return LineReader(fd, path, maxLine);
}

Result<bool> LineReader::next(std::string& line) {
    line.clear();
    if (failed_) return false;
    constexpr std::size_t blockSize = 64 * 1024;
    for (;;) {
        const std::size_t end = block_.find('\n', start_);
        const std::size_t available = (end == std::string::npos ? block_.size() : end) - start_;
        if (line.size() + available > maxLine_) {
            failed_ = true;
            return fail("a line longer than " + std::to_string(maxLine_) + " bytes");
        }
        if (end != std::string::npos) {
            line.append(block_, start_, available);
            start_ = end + 1;
            return true;
        }
        line.append(block_, start_, available);
        block_.clear();
        start_ = 0;
        if (ended_) return !line.empty();
        block_.resize(blockSize);
        ssize_t n;
        do {
            n = ::read(fd_, block_.data(), blockSize);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int error = errno;
            failed_ = true;
            block_.clear();
            return fail(path_.string() + ": " + std::strerror(error));
        }
        block_.resize(static_cast<std::size_t>(n));
        ended_ = n == 0;
    }
}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      maxLine_(other.maxLine_),
      block_(std::move(other.block_)),
      start_(other.start_),
      ended_(other.ended_),
      failed_(other.failed_) {}

LineReader& LineReader::operator=(LineReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        maxLine_ = other.maxLine_;
        block_ = std::move(other.block_);
        start_ = other.start_;
        ended_ = other.ended_;
        failed_ = other.failed_;
    }
    return *this;
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillmeter
