#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/Authority.h"
#include "net/Connection.h"
#include "net/ConnectionSet.h"
#include "net/Listener.h"
#include "platform/Result.h"
#include "platform/Settings.h"
#include "usage/Record.h"

namespace quillmeter {

class Anchors;
class Exchange;
class ProxyIdentity;
class SerialQueue;
class TLSContext;

// The intercepting CONNECT proxy behind the relay. A CONNECT for the Claude API host on port
// 443 is joined by a byte tunnel to the proxy's own TLS listener on loopback, which answers
// with the proxy identity; each connection accepted there is joined to a pinned TLS
// connection to the real host, and the decrypted bytes of both directions pass through one
// Exchange, which reads usage from the responses. Every other destination is tunnelled byte
// for byte.
//
// Everything runs on the serial queue given at creation (the relay's): handlers, transforms,
// record callbacks and the delayed closes. Owned by the relay; owns one Exchange per
// intercepted connection, dropped with the connection, and every connection it accepted or
// opened, all of which it cancels when it goes away (on the queue).
//
// Memory: each direction of a pair reads again only once what it read before has been sent,
// so the bytes waiting for a slow reader are bounded by one read (`readSize`) per direction.
class Proxy : public std::enable_shared_from_this<Proxy> {
  public:
    using RecordHandler = std::function<void(Record)>;

    static constexpr std::string_view greeting = "HTTP/1.1 200 Connection Established\r\n\r\n";
    static constexpr std::string_view refusal =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    static constexpr std::uint16_t interceptedPort = 443;
    static constexpr std::size_t readSize = 65536;
    static constexpr std::chrono::seconds grace{10};
    // How long a connection to the intercepting listener may take to complete its TLS
    // handshake before it is closed.
    static constexpr std::chrono::seconds handshakeLimit{10};
    // How many upstream connections may be open at once for clients whose handshake is still
    // under way. The upstream is opened as soon as a client's first bytes arrive, so that the
    // two handshakes run side by side; past this many, a client's upstream waits for its
    // handshake to complete.
    static constexpr std::size_t earlyUpstreams = 32;

    // Creates the intercepting listener on 127.0.0.1 at a port the system chooses, answering
    // TLS with `identity`. Its upstream connections trust only `anchors`; they go to the
    // Claude API host at `settings.upstreamPort` (at `settings.upstreamAddress` when set,
    // which only tests do). Fails with the listener's or the TLS library's error.
    static Result<std::shared_ptr<Proxy>> create(const ProxyIdentity& identity, SerialQueue& queue,
                                                 const Settings& settings,
                                                 std::shared_ptr<const Anchors> anchors,
                                                 RecordHandler onRecord);

    void start();

    // Takes over a client connection whose CONNECT head the relay has read: `target` is the
    // CONNECT line's target, already checked by the relay, `rest` the bytes that followed the
    // head.
    void connect(std::shared_ptr<Connection> client, const Authority& target, std::string rest);

    // Answers `client` with `refusal` and closes it.
    static void refuse(std::shared_ptr<Connection> client);

    // Joins `client` to a new TCP connection to host:port byte for byte. Once the destination
    // has accepted, `greeting` (if any) goes to the client and then `first` to the
    // destination; if it cannot be reached, the client gets the 502 refusal. The new
    // connection joins `owner`, whose owner can end it.
    static void tunnel(std::shared_ptr<Connection> client, std::string host, std::uint16_t port,
                       std::optional<std::string> greeting, std::string first, SerialQueue& queue,
                       ConnectionSet& owner);

    // True when no intercepted connection has a counted response owed or being read.
    // Call on the queue.
    bool idle() const;

    // How long the upstream of an intercepted connection may send nothing while a response
    // is awaited or under way (or while it is still being connected) before both connections
    // are closed, logged as "quillmeter proxy: upstream: <reason>". Time spent waiting for
    // the client to take what was already received does not count; an idle connection
    // between requests, or one whose exchange has given up, is never timed out.
    static constexpr std::chrono::seconds stallLimit{60};

    // Replaces `handshakeLimit` for the connections accepted from now on (tests). On the queue.
    void setHandshakeLimit(std::chrono::milliseconds limit) { handshakeLimit_ = limit; }
    // Replaces `stallLimit` for the connections joined from now on (tests). On the queue.
    void setStallLimit(std::chrono::milliseconds limit) { stallLimit_ = limit; }
    // Replaces `earlyUpstreams` (tests). On the queue.
    void setEarlyUpstreams(std::size_t limit) { earlyLimit_ = limit; }

    // The intercepting listener's port, once bound.
    std::optional<std::uint16_t> listenerPort() const { return listener_->port(); }

    ~Proxy();

  private:
    struct Watched;
    struct Link;
    using Transform = std::function<std::string(std::string)>;

    Proxy(SerialQueue& queue, std::shared_ptr<Listener> listener,
          std::shared_ptr<TLSContext> upstreamTLS, std::string upstreamAddress,
          std::uint16_t upstreamPort, RecordHandler onRecord);

    // Accepts a connection to the intercepting listener: its TLS handshake must complete
    // within the handshake limit. Its upstream connection is opened (`join`) once its first
    // bytes arrive while fewer than `earlyUpstreams` are open for handshakes under way, and
    // otherwise once its handshake has completed; never for a client that sends nothing.
    void intercept(std::shared_ptr<Connection> client);
    // Opens the upstream of `client` and joins the two through one Exchange; `early` when the
    // client's handshake is still under way (it then counts towards `earlyUpstreams` until
    // the handshake ends either way).
    void join(std::shared_ptr<Connection> client, bool early);
    static std::shared_ptr<Link> link(std::shared_ptr<Connection> a, std::shared_ptr<Connection> b,
                                      SerialQueue& queue, std::function<void()> then = {});
    // Moves bytes from `source` to `destination` through `transform` until either ends;
    // `sent` (if any) runs each time the destination has taken what was read.
    static void pump(std::shared_ptr<Connection> source, std::shared_ptr<Connection> destination,
                     std::shared_ptr<Link> link, Transform transform,
                     std::function<void()> sent = {});
    // Checks, `delay` from now and again until the pair closes, whether the upstream of
    // `watched` has stalled past `limit` (see `stallLimit`); if so, closes the pair.
    static void watchStall(SerialQueue& queue, std::weak_ptr<Watched> watched,
                           std::chrono::milliseconds limit,
                           std::chrono::steady_clock::duration delay);

    SerialQueue& queue_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<TLSContext> upstreamTLS_;
    std::string upstreamAddress_;
    std::uint16_t upstreamPort_;
    RecordHandler onRecord_;
    std::chrono::milliseconds handshakeLimit_ = handshakeLimit;
    std::chrono::milliseconds stallLimit_ = stallLimit;
    std::size_t earlyLimit_ = earlyUpstreams;
    std::size_t early_ = 0;  // upstreams open for clients whose handshake is under way
    std::unordered_map<const Watched*, std::shared_ptr<Watched>> exchanges_;
    ConnectionSet connections_;
};

}  // namespace quillmeter
