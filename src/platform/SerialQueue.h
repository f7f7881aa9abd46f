#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quillmeter {

// A serial executor: work posted to it runs one item at a time, in order, on the one thread
// that runs it. State confined to a queue needs no lock. Built on an asio::io_context; the
// queue owns that thread unless it is made `OnCallingThread`.
//
// Ownership: the program makes its queues at the top (main, relay, signer) and keeps them for
// its whole life; components borrow a `SerialQueue&` and never own or destroy the executor
// they run on. A queue's destructor joins its thread, so it must never run on that thread:
// doing so ends the program with a message rather than freeing the loop under its own feet.
//
// Errors never cross a queue as exceptions: a posted function that throws ends the program.
class SerialQueue {
  public:
    // A queue with its own thread, named `label` (the thread name, cut to 15 bytes).
    explicit SerialQueue(std::string label);

    struct OnCallingThread {};
    // A queue without a thread of its own: its work runs inside `run()` on the thread that
    // calls it (the program's main thread, when there is no user interface).
    SerialQueue(std::string label, OnCallingThread);

    // For a queue made on the calling thread: runs its work until `stop()`.
    void run();
    // Makes `run()` return once the work running now is done. Safe from any thread.
    void stop();
    // Stops the thread after the work already posted has run, and joins it. Pending timers
    // are dropped. Must not be called on the queue's own thread.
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
    std::thread::id owner_;
};

}  // namespace quillmeter
