#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "history/History.h"

namespace quillmeter {

// Finds every Codex session log below some folders and adds up their usage with
// CodexHistoryScanner, scanning several logs at once. Logs are independent of each other and
// their usage only adds up, so the result is the same for any number of threads and any order
// of the files.
//
// The calling thread walks the folders and hands each log to a small pool of helper threads
// through a queue of bounded length; when the queue is full, and after the walk, it scans logs
// itself. Every scanning thread has its own scanner and read buffer, and their days are added
// together at the end. So memory is bounded by the number of threads and the longest line of a
// log, never by the size of a file or the number of files, and a helper that cannot be started
// loses nothing: its share is scanned by the threads that run.
class CodexSessionWalk {
  public:
    // Scans every file whose name extension is exactly "jsonl" below each of `roots`, at any
    // depth and hidden ones included, as one session log, counting usage strictly before
    // `cutoff`, on at most `threads` threads (the caller's included; 0 counts as 1). Links to
    // directories are not followed; a folder that is missing or cannot be listed, and a file
    // that cannot be read to its end or is not a regular file, contribute nothing.
    static History::Days scan(const std::vector<std::filesystem::path>& roots,
                              std::chrono::system_clock::time_point cutoff, unsigned threads);

    // The number of threads an import uses: one per processor, at least 1 and at most 4.
    static unsigned defaultThreads();
};

}  // namespace quillmeter
