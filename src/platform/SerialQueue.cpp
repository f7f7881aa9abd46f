#include "platform/SerialQueue.h"

#include <pthread.h>

#include <asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace quillmeter {

struct SerialQueue::State {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_unique<State>()) {
    state_->guard.emplace(state_->io.get_executor());
    state_->thread = std::thread([this] {
        pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
        state_->io.run();
    });
}

SerialQueue::SerialQueue(std::string label, OnCallingThread)
    : label_(std::move(label)), state_(std::make_unique<State>()) {
    state_->guard.emplace(state_->io.get_executor());
    owner_ = std::this_thread::get_id();
}

void SerialQueue::run() {
    owner_ = std::this_thread::get_id();
    state_->io.run();
}

void SerialQueue::stop() {
    state_->io.stop();
}

SerialQueue::~SerialQueue() {
    if (!state_->thread.joinable()) return;  // runs on a caller's thread: nothing to join
    state_->guard.reset();
    // Pending timers would keep run() going; the queue is going away, so drop them.
    asio::post(state_->io, [this] { state_->io.stop(); });
    // A thread cannot wait for itself, and detaching it would free the io_context while run()
    // is still on its stack: destroying a queue from its own work is a fault of ownership.
    if (isCurrent()) {
        std::fprintf(stderr, "quillmeter: queue %s destroyed on its own thread\n", label_.c_str());
        std::abort();
    }
    state_->thread.join();
}

void SerialQueue::post(std::function<void()> work) {
    asio::post(state_->io, std::move(work));
}

void SerialQueue::after(std::chrono::steady_clock::duration delay, std::function<void()> work) {
    auto timer = std::make_shared<asio::steady_timer>(state_->io, delay);
    timer->async_wait([timer, work = std::move(work)](const asio::error_code& ec) {
        if (!ec) work();
    });
}

void SerialQueue::sync(const std::function<void()>& work) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    asio::post(state_->io, [&] {
        work();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const {
    if (state_->thread.joinable()) return state_->thread.get_id() == std::this_thread::get_id();
    return owner_ == std::this_thread::get_id();
}

void* SerialQueue::context() {
    return &state_->io;
}

}  // namespace quillmeter
