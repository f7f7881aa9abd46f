#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Result.h"

namespace quillmeter {

class SerialQueue;
class TLSContext;

// One TCP connection, plain or TLS, driven from one serial queue. Every completion and state
// change is delivered on that queue. The operations follow the usual connection model of the
// system: start, a state handler, reads of between 1 and N bytes that report the peer's end of
// stream, ordinary sends and a final send (our end of stream), and cancel.
//
// Reads and sends requested before the connection is ready wait until it is. At most one read
// should be outstanding; sends queue and are carried out in order. The connection keeps itself
// alive while an operation is pending; cancel ends every pending operation with an error and
// drops the handlers, so nothing it holds outlives it. Not thread-safe: call only on its queue.
//
// TLS is driven directly with OpenSSL over the non-blocking socket, so that a final send is
// one close_notify followed by a TCP half-close while reading goes on.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    enum class State { setup, preparing, ready, failed, cancelled };
    using StateHandler = std::function<void(State, const std::optional<Error>&)>;
    // The bytes read (possibly none), whether the peer has finished sending, and an error.
    using ReceiveHandler =
        std::function<void(std::string bytes, bool finished, std::optional<Error>)>;
    using SendHandler = std::function<void(std::optional<Error>)>;

    // An outgoing connection to `host` (a name or address) and `port`; with a client TLS
    // context, TLS on top. Nothing happens before start().
    static std::shared_ptr<Connection> outgoing(SerialQueue& queue, std::string host,
                                                std::uint16_t port,
                                                std::shared_ptr<TLSContext> tls = nullptr);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Replaces the state handler. Changes are delivered asynchronously, in order.
    void setStateHandler(StateHandler handler);
    // For an accepted TLS connection not yet started: `handler` runs once, on the queue, when
    // the handshake has read the peer's first bytes (the start of its hello), which is before
    // the connection is ready. It never runs for a peer that sends nothing, nor after cancel.
    void setHeardHandler(std::function<void()> handler);
    // Connects (outgoing) or completes the TLS handshake (accepted TLS), then becomes ready;
    // reports failed with the error otherwise.
    void start();
    void receive(std::size_t maximum, ReceiveHandler handler);
    void send(std::string bytes, SendHandler handler = {});
    // Ends our sending side once the queued sends are out: close_notify on TLS, then a TCP
    // half-close. Reading goes on.
    void sendFinal(SendHandler handler = {});
    // Ends the connection abortively once the queued sends are out and the peer has
    // acknowledged every byte of them: a TCP reset instead of an end of stream (and no TLS
    // close_notify), so that the peer can tell a stream cut short from one that ended. Bytes
    // the peer has not acknowledged within `resetDrainLimit` of no progress are given up.
    // The connection is cancelled afterwards; `handler` gets the outcome.
    void abort(SendHandler handler = {});
    // Closes at once. Idempotent.
    void cancel();

    static constexpr std::chrono::seconds resetDrainLimit{10};

    // Reads land in a buffer of the calling thread; a large read hands that buffer on with
    // its bytes, and buffers whose bytes were sent come back for the next reads. This frees
    // the calling thread's buffers, for a quiet moment after a burst.
    static void releaseReadBuffers();

    State state() const;
    // The local port (for diagnostics and tests); 0 when not connected.
    std::uint16_t localPort() const;

    struct Impl;

  private:
    friend class Listener;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmeter
