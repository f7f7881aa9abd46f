#pragma once

// The state behind a Connection, shared by Connection.cpp and Listener.cpp only (it brings in
// asio, which nothing else in the system needs to include).

#include <openssl/ssl.h>

#include <asio.hpp>
#include <deque>
#include <vector>

#include "net/Connection.h"
#include "net/TLSContext.h"

namespace quillmeter {

struct Connection::Impl {
    Impl(asio::io_context& io, asio::ip::tcp::socket socket, std::shared_ptr<TLSContext> tls,
         bool outgoing, std::string host, std::uint16_t port)
        : io(io),
          socket(std::move(socket)),
          tls(std::move(tls)),
          outgoing(outgoing),
          host(std::move(host)),
          port(port) {}

    asio::io_context& io;
    asio::ip::tcp::socket socket;
    std::shared_ptr<TLSContext> tls;
    SSL* ssl = nullptr;
    bool outgoing;
    std::string host;
    std::uint16_t port;
    std::unique_ptr<asio::ip::tcp::resolver> resolver;

    State state = State::setup;
    StateHandler stateHandler;
    std::function<void()> heardHandler;
    // Operations asked for before the connection was ready.
    std::deque<std::function<void()>> untilReady;

    struct PendingSend {
        std::string bytes;
        bool final;
        SendHandler done;
        bool reset = false;  // abort(): a TCP reset once the peer has every byte
    };
    std::deque<PendingSend> sends;
    bool sending = false;
    bool finalSent = false;
    // While an abort waits for the peer's acknowledgements.
    std::unique_ptr<asio::steady_timer> resetTimer;
};

}  // namespace quillmeter
