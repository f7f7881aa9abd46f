#include "proxy/Proxy.h"

#include "net/Anchors.h"
#include "net/TLSContext.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "proxy/Exchange.h"
#include "proxy/ProxyCertificate.h"
#include "proxy/ProxyIdentity.h"

namespace quillmeter {

// One intercepted connection's exchange, shared by both directions so that requests seen in
// one and responses seen in the other meet in one state.
struct Proxy::Watched {
    Exchange exchange;
    std::weak_ptr<Link> link;  // the pair's link, closed when the proxy goes away
    // For the stall limit: the last sign of life of the upstream (bytes from it, or bytes
    // it took), whether it is connected yet, and whether bytes it sent are still on their
    // way to the client (the upstream is then not read, so its silence is ours).
    std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
    bool upstreamReady = false;
    bool clientBehind = false;
};

namespace {

// A duration as a log line shows it: whole seconds, or milliseconds below that.
std::string spoken(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

// How a connection pair ends itself: `failed` closes both at once; `ended` marks one
// direction finished, closing both when the second finishes or `grace` after the first.
struct Proxy::Link : std::enable_shared_from_this<Proxy::Link> {
    Link(std::shared_ptr<Connection> a, std::shared_ptr<Connection> b, SerialQueue& queue,
         std::function<void()> then)
        : a(std::move(a)), b(std::move(b)), queue(queue), then(std::move(then)) {}

    void close() {
        if (closed) return;
        closed = true;
        a->cancel();
        b->cancel();
        a.reset();
        b.reset();
        if (then) {
            auto action = std::move(then);
            then = nullptr;
            action();
        }
    }
    void failed() { close(); }
    void ended() {
        if (--remaining == 0) {
            close();
            return;
        }
        queue.after(grace, [self = shared_from_this()] { self->close(); });
    }

    std::shared_ptr<Connection> a, b;
    SerialQueue& queue;
    std::function<void()> then;
    bool closed = false;
    int remaining = 2;
};

Proxy::Proxy(SerialQueue& queue, std::shared_ptr<Listener> listener,
             std::shared_ptr<TLSContext> upstreamTLS, std::string upstreamAddress,
             std::uint16_t upstreamPort, RecordHandler onRecord)
    : queue_(queue),
      listener_(std::move(listener)),
      upstreamTLS_(std::move(upstreamTLS)),
      upstreamAddress_(std::move(upstreamAddress)),
      upstreamPort_(upstreamPort),
      onRecord_(std::move(onRecord)) {}

// Runs on the queue. Closing the links of the intercepted pairs ends the references that an
// open pair holds to itself (its upstream's handler holds the link, the link the upstream).
Proxy::~Proxy() {
    listener_->cancel();
    auto exchanges = std::move(exchanges_);
    for (auto& [key, watched] : exchanges) {
        if (auto pair = watched->link.lock()) pair->close();
    }
    connections_.cancelAll();
}

Result<std::shared_ptr<Proxy>> Proxy::create(const ProxyIdentity& identity, SerialQueue& queue,
                                             const Settings& settings,
                                             std::shared_ptr<const Anchors> anchors,
                                             RecordHandler onRecord) {
    auto serverTLS = TLSContext::server(identity.certificate(), identity.key());
    if (!serverTLS) return serverTLS.error();
    auto upstreamTLS =
        TLSContext::pinnedClient(anchors->newStore(), std::string(ProxyCertificate::host));
    if (!upstreamTLS) return upstreamTLS.error();
    auto listener = Listener::create(queue, "127.0.0.1", 0, *serverTLS);
    if (!listener) return listener.error();
    return std::shared_ptr<Proxy>(new Proxy(queue, std::move(*listener), std::move(*upstreamTLS),
                                            settings.upstreamAddress, settings.upstreamPort,
                                            std::move(onRecord)));
}

void Proxy::start() {
    std::weak_ptr<Proxy> weak = weak_from_this();
    listener_->start(
        [weak](std::shared_ptr<Connection> connection) {
            if (auto self = weak.lock()) self->intercept(std::move(connection));
        },
        [](const Error& error) { Log::line("quillmeter proxy: listener: " + error.description); });
}

void Proxy::refuse(std::shared_ptr<Connection> client) {
    client->send(std::string(refusal));
    client->sendFinal([client](std::optional<Error>) { client->cancel(); });
}

void Proxy::connect(std::shared_ptr<Connection> client, const Authority& target, std::string rest) {
    client->setStateHandler([weak = std::weak_ptr<Connection>(client)](
                                Connection::State state, const std::optional<Error>&) {
        if (state != Connection::State::failed) return;
        if (auto c = weak.lock()) c->cancel();
    });
    std::string destination = target.host;
    std::uint16_t destinationPort = target.port;
    if (target.host == ProxyCertificate::host && target.port == interceptedPort) {
        auto listening = listener_->port();
        if (!listening) {
            refuse(std::move(client));
            return;
        }
        destination = "127.0.0.1";
        destinationPort = *listening;
    }
    tunnel(std::move(client), std::move(destination), destinationPort, std::string(greeting),
           std::move(rest), queue_, connections_);
}

void Proxy::tunnel(std::shared_ptr<Connection> client, std::string host, std::uint16_t port,
                   std::optional<std::string> greetingBytes, std::string first, SerialQueue& queue,
                   ConnectionSet& owner) {
    auto outgoing = Connection::outgoing(queue, std::move(host), port);
    owner.add(outgoing);
    auto started = std::make_shared<bool>(false);
    std::weak_ptr<Connection> weakClient = client;
    std::weak_ptr<Connection> weakOutgoing = outgoing;
    // The outgoing connection's handler holds the client until the destination has answered;
    // from then on the link and the pumps hold both. The client's handler holds neither.
    outgoing->setStateHandler(
        [client, weakOutgoing, started, &queue, greetingBytes = std::move(greetingBytes),
         first = std::move(first)](Connection::State state, const std::optional<Error>&) mutable {
            auto outgoing = weakOutgoing.lock();
            if (!outgoing) return;
            if (state == Connection::State::failed) {
                outgoing->cancel();
                if (*started) {
                    client->cancel();
                } else {
                    refuse(client);
                }
                return;
            }
            if (state != Connection::State::ready || *started) return;
            *started = true;
            auto join = [client, outgoing, &queue,
                         first = std::move(first)](std::optional<Error>) mutable {
                if (!first.empty()) outgoing->send(std::move(first));
                auto pair = link(client, outgoing, queue);
                pump(client, outgoing, pair, {});
                pump(outgoing, client, pair, {});
            };
            if (greetingBytes) {
                client->send(std::move(*greetingBytes), std::move(join));
            } else {
                join(std::nullopt);
            }
        });
    client->setStateHandler(
        [weakClient, weakOutgoing](Connection::State state, const std::optional<Error>&) {
            if (state != Connection::State::failed) return;
            if (auto c = weakClient.lock()) c->cancel();
            if (auto o = weakOutgoing.lock()) o->cancel();
        });
    outgoing->start();
}

// A client that connects and never says hello would otherwise hold its descriptor, and an
// upstream connection opened for it, for as long as it likes.
void Proxy::intercept(std::shared_ptr<Connection> client) {
    connections_.add(client);
    std::weak_ptr<Proxy> weakProxy = weak_from_this();
    std::weak_ptr<Connection> weakClient = client;
    client->setStateHandler(
        [weakProxy, weakClient](Connection::State state, const std::optional<Error>& error) {
            auto c = weakClient.lock();
            if (!c) return;
            if (state == Connection::State::failed) {
                Log::line("quillmeter proxy: Claude Code: " +
                          (error ? error->description : std::string("failed")));
                c->cancel();
            } else if (state == Connection::State::ready) {
                if (auto self = weakProxy.lock()) {
                    self->join(std::move(c), false);
                } else {
                    c->cancel();
                }
            }
        });
    // The hello has begun: the upstream's connection and handshake overlap the client's.
    client->setHeardHandler([weakProxy, weakClient] {
        auto self = weakProxy.lock();
        auto c = weakClient.lock();
        if (!self || !c || c->state() != Connection::State::preparing) return;
        if (self->early_ >= self->earlyLimit_) return;
        self->join(std::move(c), true);
    });
    client->start();
    queue_.after(handshakeLimit_, [weakClient] {
        auto c = weakClient.lock();
        if (c && c->state() == Connection::State::preparing) c->cancel();
    });
}

// The pinned upstream connection is opened and joined to the client through one Exchange.
// Bytes either way wait in the connections until both are ready.
void Proxy::join(std::shared_ptr<Connection> client, bool early) {
    auto watched = std::make_shared<Watched>();
    exchanges_[watched.get()] = watched;
    const std::string& upstreamHost =
        upstreamAddress_.empty() ? std::string(ProxyCertificate::host) : upstreamAddress_;
    auto upstream = Connection::outgoing(queue_, upstreamHost, upstreamPort_, upstreamTLS_);
    connections_.add(upstream);
    std::weak_ptr<Proxy> weakProxy = weak_from_this();
    const Watched* key = watched.get();
    auto pair = link(client, upstream, queue_, [weakProxy, key] {
        if (auto self = weakProxy.lock()) self->exchanges_.erase(key);
    });
    std::weak_ptr<Link> weakLink = pair;
    watched->link = pair;
    // While the client's handshake runs, its upstream counts towards the bound.
    auto counted = std::make_shared<bool>(early);
    if (early) ++early_;
    auto handshakeOver = [weakProxy, counted] {
        if (!*counted) return;
        *counted = false;
        if (auto self = weakProxy.lock()) --self->early_;
    };
    client->setStateHandler(
        [weakLink, handshakeOver](Connection::State state, const std::optional<Error>& error) {
            if (state == Connection::State::preparing) return;
            handshakeOver();
            if (state == Connection::State::ready) return;
            if (state == Connection::State::failed) {
                Log::line("quillmeter proxy: Claude Code: " +
                          (error ? error->description : std::string("failed")));
            }
            // Failed, or cancelled (its handshake took too long): the pair ends with it.
            if (auto l = weakLink.lock()) l->failed();
        });
    RecordHandler onRecord = onRecord_;
    upstream->setStateHandler([pair, client, upstream = std::weak_ptr<Connection>(upstream),
                               watched, onRecord](Connection::State state,
                                                  const std::optional<Error>& error) {
        if (state == Connection::State::failed) {
            Log::line("quillmeter proxy: upstream: " +
                      (error ? error->description : std::string("failed")));
            pair->failed();
            return;
        }
        if (state != Connection::State::ready) return;
        auto up = upstream.lock();
        if (!up || pair->closed) return;
        watched->upstreamReady = true;
        watched->heard = std::chrono::steady_clock::now();
        pump(
            client, up, pair,
            [watched](std::string bytes) { return watched->exchange.fromClient(std::move(bytes)); },
            [watched] { watched->heard = std::chrono::steady_clock::now(); });
        pump(
            up, client, pair,
            [watched, onRecord](std::string bytes) {
                watched->heard = std::chrono::steady_clock::now();
                watched->clientBehind = true;
                for (Record& record : watched->exchange.fromServer(bytes))
                    onRecord(std::move(record));
                return bytes;
            },
            [watched] {
                watched->clientBehind = false;
                watched->heard = std::chrono::steady_clock::now();
            });
    });
    upstream->start();
    watchStall(queue_, watched, stallLimit_, stallLimit_);
}

void Proxy::watchStall(SerialQueue& queue, std::weak_ptr<Watched> weak,
                       std::chrono::milliseconds limit, std::chrono::steady_clock::duration delay) {
    queue.after(delay, [&queue, weak, limit] {
        auto watched = weak.lock();
        if (!watched) return;
        auto pair = watched->link.lock();
        if (!pair || pair->closed) return;
        const bool waiting = !watched->clientBehind &&
                             (!watched->upstreamReady || watched->exchange.awaitingResponse());
        const auto now = std::chrono::steady_clock::now();
        if (waiting && now - watched->heard >= limit) {
            Log::line("quillmeter proxy: upstream: " +
                      std::string(watched->upstreamReady ? "nothing received" : "not connected") +
                      " for " + spoken(limit));
            pair->failed();
            return;
        }
        // While waiting, the next check falls when the limit would be reached; otherwise a
        // limit later, when a request made meanwhile is timed from its own last progress.
        watchStall(queue, weak, limit, waiting ? watched->heard + limit - now : limit);
    });
}

std::shared_ptr<Proxy::Link> Proxy::link(std::shared_ptr<Connection> a,
                                         std::shared_ptr<Connection> b, SerialQueue& queue,
                                         std::function<void()> then) {
    return std::make_shared<Link>(std::move(a), std::move(b), queue, std::move(then));
}

void Proxy::pump(std::shared_ptr<Connection> source, std::shared_ptr<Connection> destination,
                 std::shared_ptr<Link> pair, Transform transform, std::function<void()> sent) {
    Connection* src = source.get();
    src->receive(readSize, [source = std::move(source), destination = std::move(destination),
                            pair = std::move(pair), transform = std::move(transform),
                            sent = std::move(sent)](std::string bytes, bool finished,
                                                    std::optional<Error> readError) mutable {
        std::string output;
        if (!bytes.empty()) output = transform ? transform(std::move(bytes)) : std::move(bytes);
        auto next = [source, destination, pair, transform, sent, finished]() mutable {
            if (sent) sent();
            if (finished) {
                destination->sendFinal([pair](std::optional<Error>) { pair->ended(); });
                return;
            }
            pump(std::move(source), std::move(destination), std::move(pair), std::move(transform),
                 std::move(sent));
        };
        if (!output.empty()) {
            Connection* dst = destination.get();
            dst->send(std::move(output), [pair, readError, next = std::move(next)](
                                             std::optional<Error> sendError) mutable {
                if (readError || sendError) {
                    pair->failed();
                    return;
                }
                next();
            });
            return;
        }
        if (readError) {
            pair->failed();
            return;
        }
        next();
    });
}

bool Proxy::idle() const {
    for (const auto& [key, watched] : exchanges_) {
        if (watched->exchange.busy()) return false;
    }
    return true;
}

}  // namespace quillmeter
