#pragma once

#include <functional>
#include <memory>

namespace quillmeter {

class SerialQueue;

// The orderly-quit signals of a desktop or service program: SIGTERM (a polite terminate
// request), SIGINT (Ctrl-C on a terminal) and SIGHUP (the terminal or session went away).
// While the object lives, each delivery runs `handler` with the signal number on `queue`.
class Signals {
  public:
    Signals(SerialQueue& queue, std::function<void(int)> handler);
    ~Signals();
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quillmeter
