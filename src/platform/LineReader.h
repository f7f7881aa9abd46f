#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/Result.h"

namespace quillmeter {

// Reads a file a line at a time, holding one line (at most `maxLine` bytes) and one block of
// the file, whatever the file's size. Opened as Files::read opens: at once, and only a regular
// file. Not copyable; movable.
class LineReader {
  public:
    // Fails with "<path>: <reason>": missing, unreadable, or not a regular file (a FIFO, a
    // device, a folder).
    static Result<LineReader> open(const std::filesystem::path& path, std::size_t maxLine);

    // The next line, without its line feed, into `line`, and true; false after the last line.
    // Every piece between line feeds is a line, empty ones included, and so is a last piece
    // without a line feed unless it is empty. Fails for a line longer than `maxLine` (reading
    // then ends) and when the file cannot be read.
    Result<bool> next(std::string& line);

    LineReader(LineReader&& other) noexcept;
    LineReader& operator=(LineReader&& other) noexcept;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader();

  private:
    LineReader(int fd, std::filesystem::path path, std::size_t maxLine)
        : fd_(fd), path_(std::move(path)), maxLine_(maxLine) {}

    int fd_ = -1;
    std::filesystem::path path_;
    std::size_t maxLine_ = 0;
    std::string block_;      // read from the file, not yet handed out
    std::size_t start_ = 0;  // where the unread part of `block_` begins
    bool ended_ = false;     // the file's end was reached
    bool failed_ = false;
};

}  // namespace quillmeter
