#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/Connection.h"
#include "platform/Result.h"

namespace quillmeter {

// A listening TCP socket on one address, plain or TLS, whose accepted connections are
// delivered on a serial queue (not yet started: the receiver starts them). Bound when created,
// so a port in use is reported at once.
class Listener : public std::enable_shared_from_this<Listener> {
  public:
    using ConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;
    using FailureHandler = std::function<void(const Error&)>;

    // `port` 0 lets the system choose. With a server TLS context, accepted connections do
    // their TLS handshake when started.
    static Result<std::shared_ptr<Listener>> create(SerialQueue& queue, const std::string& address,
                                                    std::uint16_t port,
                                                    std::shared_ptr<TLSContext> tls = nullptr);
    ~Listener();

    // Starts accepting. `onFailed` hears of an accept error that stops the listener.
    void start(ConnectionHandler onConnection, FailureHandler onFailed = {});
    // The bound port.
    std::optional<std::uint16_t> port() const;
    void cancel();

    struct Impl;

  private:
    explicit Listener(std::unique_ptr<Impl> impl);
    static void acceptNext(std::weak_ptr<Listener> weak, Impl& impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmeter
