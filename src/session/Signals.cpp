#include "session/Signals.h"

#include <asio.hpp>
#include <csignal>

#include "platform/SerialQueue.h"

namespace quillmeter {

struct Signals::State {
    explicit State(asio::io_context& io) : set(io, SIGTERM, SIGINT, SIGHUP) {}
    asio::signal_set set;
    std::function<void(int)> handler;
};

static void waitForSignal(std::weak_ptr<Signals::State> weak) {
    auto state = weak.lock();
    if (!state) return;
    state->set.async_wait([weak](const asio::error_code& ec, int number) {
        auto s = weak.lock();
        if (ec || !s) return;
        if (s->handler) s->handler(number);
        waitForSignal(weak);
    });
}

Signals::Signals(SerialQueue& queue, std::function<void(int)> handler)
    : state_(std::make_shared<State>(*static_cast<asio::io_context*>(queue.context()))) {
    state_->handler = std::move(handler);
    waitForSignal(state_);
}

Signals::~Signals() {
    asio::error_code ec;
    state_->set.cancel(ec);
    state_->handler = nullptr;
}

}  // namespace quillmeter
