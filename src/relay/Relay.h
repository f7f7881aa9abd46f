#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/ConnectionSet.h"
#include "platform/Result.h"
#include "platform/Settings.h"
#include "usage/Record.h"

namespace quillmeter {

class Anchors;
class Connection;
class Listener;
class Proxy;
class ProxyIdentity;
class SerialQueue;
struct HTTPRequest;
struct Route;
class Upstream;

// The single network entry point: plain TCP on 127.0.0.1:7777. Codex's requests arrive in
// origin form and are forwarded over HTTPS (Upstream), their answers streamed back; Claude
// Code's CONNECTs go to the intercepting Proxy; absolute-form requests either address the
// relay itself or are tunnelled to the host they name. One request per connection, and the
// connection is closed after the answer: an end of stream when the answer is whole, a reset
// (after every byte received) when the upstream cut it short after its head.
//
// Every relay callback, and the proxy's, runs on the relay's serial queue "quillmeter.relay",
// which the program owns and lends to it. Each usage record is encoded and handed to `append`
// (the signer) without waiting; a failure is logged as "quillmeter sign: <reason>".
//
// Ownership: the relay owns the proxy, every forwarding transfer (`Upstream`) and, through
// `ConnectionSet`s, every connection it accepted or opened. Destroying it cancels them all:
// transfers end and their threads are joined, connections close and let go of their
// callbacks. In the program it lives until the orderly quit.
//
// Memory: bytes of a forwarded response that the client has not yet taken are bounded by
// `backlogLimit`; past it the transfer pauses until the client has taken half of them. A
// client that has gone gets nothing more, but the transfer is still read to its end, so a
// counted response is counted exactly once.
class Relay : public std::enable_shared_from_this<Relay> {
  public:
    static constexpr std::uint16_t port = 7777;
    static constexpr std::size_t readSize = 1'048'576;
    static constexpr std::size_t backlogLimit = 1'048'576;
    // The most a client may send before its head ends, and the largest request body it may
    // declare. A head without its blank line is answered with 431 (RFC 6585 section 5) once
    // it passes `headLimit`; a larger body with 413 before any of it is kept.
    static constexpr std::size_t headLimit = 1'048'576;
    static constexpr std::uint64_t bodyLimit = 64 * 1'048'576;
    // The most connections the relay holds at once, clients and the tunnels it opened for
    // them; one over it is answered 503 and closed without being read. An intercepted client
    // holds up to four descriptors (itself, both ends of its tunnel to the proxy, the
    // upstream), so the limit in force is also at most a quarter of the open-file limit.
    static constexpr std::size_t connectionLimit = 512;

    // Signs and stores one encoded record; calls `done` (on any thread) with the outcome.
    using Append = std::function<void(std::string bytes, std::function<void(Result<void>)> done)>;

    // Binds 127.0.0.1:`listenPort` (always `port` in the program) and, when an identity is
    // given, creates the proxy; both run on `queue`, which must outlive the relay. Fails with
    // the listener's or the proxy's error. `maximumConnections` (tests) replaces the
    // connection limit described at `connectionLimit`.
    static Result<std::shared_ptr<Relay>> create(
        SerialQueue& queue, Append append, const ProxyIdentity* identity, const Settings& settings,
        std::shared_ptr<const Anchors> anchors, std::uint16_t listenPort = port,
        std::optional<std::size_t> maximumConnections = {});
    // Ends everything the relay owns (see above). On the queue or off it, never from a
    // transfer's callback.
    ~Relay();

    void start();

    // True when the relay owns no connection and the proxy has no counted response owed.
    // Hops onto the relay's queue; must not be called from it.
    bool idle();
    // The number of client connections the relay itself currently owns. Hops like `idle`.
    std::int64_t openConnections();
    // The forwarding transfers still running. Hops like `idle`.
    std::size_t transfers();

    std::uint16_t listenPort() const { return listenPort_; }
    // The proxy's intercepting listener, when there is a proxy. Hops like `idle`.
    std::optional<std::uint16_t> proxyPort();
    SerialQueue& queue() { return queue_; }

  private:
    struct Delivery;
    struct Incoming;

    Relay(SerialQueue& queue, Append append, const Settings& settings, std::uint16_t listenPort,
          std::size_t maximumConnections);
    void teardown();

    void accept(std::shared_ptr<Connection> connection);
    void read(std::shared_ptr<Connection> connection, std::shared_ptr<Incoming> incoming);
    // Acts on the bytes received so far; true when more must be read first. A false answer
    // means the connection has been answered or handed over.
    bool take(std::shared_ptr<Connection>& connection, Incoming& incoming);
    // `take` once the head is complete and every body byte it declares has come.
    bool examine(std::shared_ptr<Connection>& connection, Incoming& incoming);
    void forward(std::shared_ptr<Connection> connection, const HTTPRequest& request,
                 const Route& route);
    // A client connection has closed or been handed over.
    void ended();
    // With no client connection and no transfer left, memory freed since is given back to
    // the system `settleDelay` later.
    void settle();
    static constexpr std::chrono::seconds settleDelay{2};
    // Whether `port` is the proxy's intercepting listener.
    bool isProxyPort(std::uint16_t port) const;
    static void reply(std::shared_ptr<Connection> connection, std::string_view status);
    void record(Record record);

    SerialQueue& queue_;
    Append append_;
    Settings settings_;
    std::uint16_t listenPort_;
    std::size_t maximumConnections_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<Proxy> proxy_;
    std::int64_t open_ = 0;
    bool trimScheduled_ = false;
    // Client connections and the tunnels opened for absolute-form requests.
    ConnectionSet connections_;
    std::unordered_map<const Upstream*, std::shared_ptr<Upstream>> transfers_;
};

}  // namespace quillmeter
