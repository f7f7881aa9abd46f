#include "history/CodexSessionWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "history/CodexHistoryScanner.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;

// Blocks small enough to stay in the processor's cache between reading and scanning, and
// large enough that few lines straddle two of them.
constexpr std::size_t kBlock = 256 * 1024;

// One scanning thread's own state.
struct Worker {
    explicit Worker(std::chrono::system_clock::time_point cutoff)
        : scanner(cutoff), buffer(kBlock) {}

    // Feeds one log file to the scanner, reading it in blocks. A file that cannot be opened or
    // read to its end, or is not a regular file, adds nothing.
    void scanFile(const fs::path& path) {
        // O_NONBLOCK: a FIFO named like a log must not stall the import.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return;
        }
        // Only advice for the read-ahead: the scan is the same without it.
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        CodexHistoryScanner::Session session(scanner);
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                ::close(fd);
                return;  // unreadable: passed over, nothing of it counts
            }
            if (n == 0) break;
            session.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        ::close(fd);
        session.finish();
    }

    CodexHistoryScanner scanner;
    std::vector<char> buffer;
    std::exception_ptr failure;  // what stopped this helper, if anything did
};

// The logs found by the walk and not yet taken by a scanning thread.
class Queue {
  public:
    explicit Queue(std::size_t capacity) : capacity_(capacity) {}

    // Queues `path` unless the queue is full; false when it is.
    bool offer(const fs::path& path) {
        {
            std::lock_guard lock(mutex_);
            if (paths_.size() >= capacity_) return false;
            paths_.push_back(path);
        }
        ready_.notify_one();
        return true;
    }

    // The next log, waiting for one while the walk goes on; none once the walk has ended and
    // every log has been taken.
    std::optional<fs::path> take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !paths_.empty() || closed_; });
        if (paths_.empty()) return std::nullopt;
        fs::path path = std::move(paths_.front());
        paths_.pop_front();
        return path;
    }

    // The walk has ended: no more logs will be queued.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<fs::path> paths_;
    std::size_t capacity_;
    bool closed_ = false;
};

// Calls `found` with every "*.jsonl" file below `root`. Links to directories are not
// followed. A directory that cannot be listed contributes nothing, and the walk goes on with
// the others.
template <typename Found>
void walk(const fs::path& root, Found&& found) {
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            std::error_code typeError;
            if (entry.is_directory(typeError) && !entry.is_symlink(typeError)) {
                pending.push_back(entry.path());
            } else if (entry.path().extension() == ".jsonl") {
                found(entry.path());
            }
        }
    }
}

}  // namespace

unsigned CodexSessionWalk::defaultThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

History::Days CodexSessionWalk::scan(const std::vector<fs::path>& roots,
                                     std::chrono::system_clock::time_point cutoff,
                                     unsigned threads) {
    threads = std::max(threads, 1u);
    // A few logs per thread keep the helpers busy while the walk reads directories.
    Queue queue(4 * threads);
    Worker caller(cutoff);

    // Helpers are stopped and joined however this call ends.
    struct Helpers {
        Queue& queue;
        std::vector<std::unique_ptr<Worker>> workers;
        std::vector<std::thread> threads;
        ~Helpers() {
            queue.close();
            for (std::thread& t : threads) t.join();
        }
    } helpers{queue, {}, {}};
    helpers.workers.reserve(threads);
    helpers.threads.reserve(threads);
    for (unsigned i = 1; i < threads; ++i) {
        auto worker = std::make_unique<Worker>(cutoff);
        try {
            helpers.threads.emplace_back([&queue, w = worker.get()] {
                // What a helper throws (running out of memory) is rethrown on the calling
                // thread, as if it had scanned the file itself.
                try {
                    while (auto path = queue.take()) w->scanFile(*path);
                } catch (...) {
                    w->failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            break;  // the threads that run, the caller among them, scan the rest
        }
        helpers.workers.push_back(std::move(worker));
    }

    for (const fs::path& root : roots) {
        walk(root, [&](const fs::path& path) {
            if (!queue.offer(path)) caller.scanFile(path);
        });
    }
    queue.close();
    while (auto path = queue.take()) caller.scanFile(*path);
    for (std::thread& t : helpers.threads) t.join();
    helpers.threads.clear();
    for (const auto& worker : helpers.workers) {
        if (worker->failure) std::rethrow_exception(worker->failure);
    }

    for (const auto& worker : helpers.workers) caller.scanner.add(worker->scanner.days());
    return caller.scanner.days();
}

}  // namespace quillmeter
