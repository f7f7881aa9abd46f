#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quillmeter {

// A serial executor: work posted to it runs one item at a time, in order, on the one thread
// that runs it. State confined to a queue needs no lock. Built on an asio::io_context; the
// queue owns that thread unless `runOnCurrentThread` is used.
//
// Errors never cross a queue as exceptions: a posted function that throws ends the program.
class SerialQueue {
public:
    // A queue with its own thread, named `label` (the thread name, cut to 15 bytes).
    explicit SerialQueue(std::string label);
    // Stops the thread after the work already posted has run.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void post(std::function<void()> work);
    // Runs `work` on the queue after `delay` (a monotonic clock).
    void after(std::chrono::steady_clock::duration delay, std::function<void()> work);
    // Runs `work` on the queue and waits for it. Must not be called from the queue itself.
    void sync(const std::function<void()>& work);
    // Whether the calling thread is the queue's thread.
    bool isCurrent() const;

    // The asio::io_context behind the queue, for the network layer (an opaque pointer so
    // that users of the queue need not include asio).
    void* context();

private:
    struct State;
    std::string label_;
    std::unique_ptr<State> state_;
};

}  // namespace quillmeter
