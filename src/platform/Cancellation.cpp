#include "platform/Cancellation.h"

namespace quillmeter {

void Cancellation::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

bool Cancellation::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool Cancellation::sleep(std::chrono::steady_clock::duration duration) const {
    std::unique_lock lock(mutex_);
    // wait_until on a steady_clock time point measures on the monotonic clock; spurious
    // wake-ups go back to waiting.
    const auto until = std::chrono::steady_clock::now() + duration;
    return !changed_.wait_until(lock, until, [this] { return cancelled_; });
}

}  // namespace quillmeter
