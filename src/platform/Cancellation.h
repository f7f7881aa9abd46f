#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillmeter {

// A flag that one thread raises to end work that another thread runs: waits end at once and
// transfers stop at their next progress check. Once cancelled it stays cancelled. The owner
// of the work keeps it; everything here is safe from any thread.
class Cancellation {
  public:
    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    void cancel();
    bool cancelled() const;

    // Waits `duration` on the monotonic clock. False when cancelled before or during the wait.
    bool sleep(std::chrono::steady_clock::duration duration) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool cancelled_ = false;
};

}  // namespace quillmeter
