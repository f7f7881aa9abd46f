#include "relay/Relay.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "http/Authority.h"
#include "http/HTTPRequest.h"
#include "http/HTTPStatus.h"
#include "http/HeadSearch.h"
#include "http/Route.h"
#include "net/Connection.h"
#include "net/Listener.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/UTF8.h"
#include "proxy/Proxy.h"
#include "relay/Upstream.h"
#include "session/Descriptors.h"

namespace quillmeter {
namespace {

// The authority of a CONNECT head: the second space-separated word of its first line.
std::string connectAuthority(std::string_view head) {
    std::string text = UTF8::repaired(head);
    std::string_view line(text);
    if (auto end = line.find("\r\n"); end != std::string_view::npos) line = line.substr(0, end);
    int index = 0;
    while (!line.empty()) {
        std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        std::size_t end = line.find(' ');
        std::string_view word = line.substr(0, end);
        if (index++ == 1) return std::string(word);
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return {};
}

}  // namespace

Relay::Relay(SerialQueue& queue, Append append, const Settings& settings, std::uint16_t listenPort,
             std::size_t maximumConnections)
    : queue_(queue),
      append_(std::move(append)),
      settings_(settings),
      listenPort_(listenPort),
      maximumConnections_(maximumConnections) {}

Relay::~Relay() {
    if (queue_.isCurrent()) {
        teardown();
    } else {
        queue_.sync([this] { teardown(); });
    }
}

// Stops accepting, ends the transfers (joining their threads: a transfer's thread never waits
// for the queue, so this cannot wait for itself), then cancels every connection, which ends
// the operations in flight and releases what their callbacks hold.
void Relay::teardown() {
    if (listener_) listener_->cancel();
    auto transfers = std::move(transfers_);
    transfers_.clear();
    for (auto& [key, transfer] : transfers) transfer->cancel();
    transfers.clear();
    proxy_.reset();
    connections_.cancelAll();
}

Result<std::shared_ptr<Relay>> Relay::create(SerialQueue& queue, Append append,
                                             const ProxyIdentity* identity,
                                             const Settings& settings,
                                             std::shared_ptr<const Anchors> anchors,
                                             std::uint16_t listenPort,
                                             std::optional<std::size_t> maximumConnections) {
    std::size_t limit = maximumConnections.value_or(static_cast<std::size_t>(
        std::min<std::uint64_t>(connectionLimit, Descriptors::limit() / 4)));
    std::shared_ptr<Relay> relay(new Relay(queue, std::move(append), settings, listenPort, limit));
    Result<void> made;
    queue.sync([&] {
        auto listener = Listener::create(queue, "127.0.0.1", listenPort);
        if (!listener) {
            made = listener.error();
            return;
        }
        relay->listener_ = std::move(*listener);
        // Port 0 (tests) lets the system choose; requests name the port actually bound.
        relay->listenPort_ = *relay->listener_->port();
        if (identity == nullptr) return;
        std::weak_ptr<Relay> weak = relay;
        auto proxy =
            Proxy::create(*identity, queue, settings, std::move(anchors), [weak](Record record) {
                if (auto self = weak.lock()) self->record(std::move(record));
            });
        if (!proxy) {
            made = proxy.error();
            return;
        }
        relay->proxy_ = std::move(*proxy);
    });
    if (!made) return made.error();
    return relay;
}

void Relay::start() {
    std::weak_ptr<Relay> weak = weak_from_this();
    queue_.post([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->proxy_) self->proxy_->start();
        self->listener_->start([weak](std::shared_ptr<Connection> connection) {
            if (auto relay = weak.lock()) relay->accept(std::move(connection));
        });
    });
}

bool Relay::idle() {
    bool result = false;
    queue_.sync([&] { result = open_ == 0 && (!proxy_ || proxy_->idle()); });
    return result;
}

std::int64_t Relay::openConnections() {
    std::int64_t result = 0;
    queue_.sync([&] { result = open_; });
    return result;
}

std::optional<std::uint16_t> Relay::proxyPort() {
    std::optional<std::uint16_t> result;
    queue_.sync([&] {
        if (proxy_) result = proxy_->listenerPort();
    });
    return result;
}

std::size_t Relay::transfers() {
    std::size_t result = 0;
    queue_.sync([&] { result = transfers_.size(); });
    return result;
}

void Relay::accept(std::shared_ptr<Connection> connection) {
    if (connections_.live() >= maximumConnections_) {
        connections_.add(connection);
        connection->start();
        reply(std::move(connection), "503 Service Unavailable");
        return;
    }
    ++open_;
    connections_.add(connection);
    std::weak_ptr<Relay> weak = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->setStateHandler(
        [weak, weakConnection](Connection::State state, const std::optional<Error>&) {
            if (state == Connection::State::failed) {
                if (auto c = weakConnection.lock()) c->cancel();
            } else if (state == Connection::State::cancelled) {
                if (auto self = weak.lock()) self->ended();
            }
        });
    connection->start();
    read(std::move(connection), std::make_shared<Incoming>());
}

// What one client has sent so far, and how far it has been looked at: the search for the end
// of the head resumes where it stopped, and once the head has declared its body nothing is
// parsed again until all of it has come.
struct Relay::Incoming {
    std::string bytes;
    HeadSearch head;
    std::size_t wanted = 0;  // the whole request's size, once its head has been parsed
};

void Relay::read(std::shared_ptr<Connection> connection, std::shared_ptr<Incoming> incoming) {
    std::weak_ptr<Relay> weak = weak_from_this();
    Connection* c = connection.get();
    c->receive(readSize, [weak, connection = std::move(connection), incoming = std::move(incoming)](
                             std::string bytes, bool finished, std::optional<Error> error) mutable {
        auto self = weak.lock();
        if (!self) return;
        incoming->bytes.append(bytes);
        if (!self->take(connection, *incoming)) return;
        if (!finished && !error) {
            self->read(std::move(connection), std::move(incoming));
        } else {
            connection->cancel();
        }
    });
}

bool Relay::take(std::shared_ptr<Connection>& connection, Incoming& incoming) {
    auto end = incoming.head.find(incoming.bytes);
    if (!end || *end > headLimit) {
        if (incoming.bytes.size() <= headLimit) return true;
        reply(std::move(connection), "431 Request Header Fields Too Large");
        return false;
    }
    if (incoming.bytes.size() < incoming.wanted) return true;
    return examine(connection, incoming);
}

bool Relay::examine(std::shared_ptr<Connection>& connection, Incoming& incoming) {
    std::string& buffer = incoming.bytes;
    // Absolute form: a request for the relay itself continues in origin form; one for another
    // host is passed through to it unchanged.
    if (auto proxied = HTTPRequest::proxied(buffer)) {
        auto port = static_cast<std::uint16_t>(proxied->port);
        bool loopback = Authority::isLoopback(proxied->host);
        if (loopback && port == listenPort_) {
            buffer = std::move(proxied->originForm);
            // The head is shorter now: its end is searched for again, once.
            incoming.head = HeadSearch();
        } else if (!Authority::isHost(proxied->host) || (loopback && isProxyPort(port))) {
            Proxy::refuse(std::move(connection));
            return false;
        } else if (auto forwarded = proxied->forwarded()) {
            ended();
            connection->setStateHandler(nullptr);
            Proxy::tunnel(std::move(connection), proxied->host, port, std::nullopt,
                          std::move(*forwarded), queue_, connections_);
            return false;
        } else {
            return true;
        }
    }

    if (buffer.size() >= 8 && std::memcmp(buffer.data(), "CONNECT ", 8) == 0) {
        std::size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        if (!proxy_) {
            reply(std::move(connection), "502 Bad Gateway");
            return false;
        }
        // A tunnel back into the relay or the proxy would only lead to another, and another,
        // each holding descriptors, until the process has none left.
        auto target = Authority::parse(connectAuthority(std::string_view(buffer).substr(0, end)));
        if (!target || (Authority::isLoopback(target->host) &&
                        (target->port == listenPort_ || isProxyPort(target->port)))) {
            Proxy::refuse(std::move(connection));
            return false;
        }
        ended();
        connection->setStateHandler(nullptr);
        proxy_->connect(std::move(connection), *target, buffer.substr(end + 4));
        return false;
    }

    HTTPRequest::Parse parsed = HTTPRequest::parse(buffer);
    if (parsed.bodyLength > bodyLimit) {
        reply(std::move(connection), "413 Content Too Large");
        return false;
    }
    if (parsed.incomplete()) {
        incoming.wanted = parsed.headEnd + 4 + static_cast<std::size_t>(parsed.bodyLength);
        return true;
    }
    if (parsed.invalid()) {
        reply(std::move(connection), "400 Bad Request");
        return false;
    }
    auto route = Route::resolve(parsed.request.method, parsed.request.target);
    if (!route) {
        reply(std::move(connection), "400 Bad Request");
    } else {
        forward(std::move(connection), parsed.request, *route);
    }
    return false;
}

// The way of one forwarded response to its client. Pieces arrive on the transfer's thread and
// gather here; the relay's queue hands what has gathered to the connection, so a fast response
// becomes a few large sends rather than one queue round per piece. `backlog` counts the bytes
// given to `push` and not yet written to the client: past `backlogLimit` the transfer is asked
// to pause, and it is resumed once the client has taken half of them. Once the client has
// gone, pieces are dropped and the transfer is never paused again.
struct Relay::Delivery : std::enable_shared_from_this<Relay::Delivery> {
    static constexpr std::size_t room = 64 * 1024;

    Delivery(std::shared_ptr<Connection> connection, SerialQueue& queue)
        : connection(std::move(connection)), queue(queue) {}

    // On the transfer's thread: false asks the transfer to pause.
    bool push(std::string_view piece) {
        if (gone.load()) return true;
        backlog.fetch_add(piece.size());
        bool schedule = false;
        {
            std::lock_guard lock(mutex);
            bytes.append(piece);
            schedule = !scheduled;
            scheduled = true;
        }
        if (schedule) queue.post([self = shared_from_this()] { self->drain(); });
        if (backlog.load() <= backlogLimit) return true;
        // Raised before the backlog is looked at again, so that a send completing in between
        // either sees the flag and resumes, or has already lowered what is read here.
        full.store(true);
        return backlog.load() <= backlogLimit;
    }

    // On the queue: hands what has gathered to the connection, in the order received. The
    // buffer is left with room for the next pieces, so that appending on the transfer's
    // thread rarely has to grow it.
    void drain() {
        std::string out;
        out.reserve(room);
        {
            std::lock_guard lock(mutex);
            out.swap(bytes);
            scheduled = false;
        }
        if (gone.load()) return;
        std::size_t size = out.size();
        connection->send(std::move(out),
                         [self = shared_from_this(), size](std::optional<Error> error) {
                             if (error) self->leave();
                             self->taken(size);
                         });
    }

    // On the queue: the client has taken `size` bytes (or they were dropped).
    void taken(std::size_t size) {
        std::size_t left = backlog.fetch_sub(size) - size;
        if (left <= backlogLimit / 2 && full.exchange(false)) resumeTransfer();
    }

    // On the queue: the client can no longer receive.
    void leave() {
        if (gone.exchange(true)) return;
        if (full.exchange(false)) resumeTransfer();
    }

    // On the queue, after every drain the pieces scheduled: ends the client's side. The
    // response goes to the client without a length and ends with the connection
    // ("Connection: close"), so a clean end of stream says it is whole. When the transfer
    // failed after the head went out, the client gets what was received and then a reset
    // instead, which HTTP clients report as an error, not as the end of the answer.
    void finish(bool complete) {
        if (gone.load()) {
            connection->cancel();
            return;
        }
        auto c = connection;
        if (!complete && headSent) {
            c->abort();
            return;
        }
        c->sendFinal([c](std::optional<Error>) { c->cancel(); });
    }

    void resumeTransfer() {
        if (auto t = transfer.lock()) t->resume();
    }

    std::shared_ptr<Connection> connection;
    SerialQueue& queue;
    std::weak_ptr<Upstream> transfer;
    std::mutex mutex;
    std::string bytes;       // guarded by `mutex`
    bool scheduled = false;  // guarded by `mutex`: a drain is posted and has not run
    std::atomic<std::size_t> backlog{0};
    std::atomic<bool> full{false};
    std::atomic<bool> gone{false};
    std::atomic<bool> headSent{false};  // the response head was handed to `push`
};

void Relay::forward(std::shared_ptr<Connection> connection, const HTTPRequest& request,
                    const Route& route) {
    auto upstream =
        Upstream::create(settings_, request.method, route, request.headers, request.body);
    auto delivery = std::make_shared<Delivery>(connection, queue_);
    delivery->transfer = upstream;
    // The connection's failure (the client reset it) means nothing more can be sent.
    std::weak_ptr<Delivery> weakDelivery = delivery;
    std::weak_ptr<Relay> weak = weak_from_this();
    connection->setStateHandler(
        [weak, weakDelivery](Connection::State state, const std::optional<Error>&) {
            if (state == Connection::State::failed) {
                if (auto d = weakDelivery.lock()) d->leave();
            } else if (state == Connection::State::cancelled) {
                if (auto self = weak.lock()) self->ended();
            }
        });
    // The callbacks run on the transfer's thread. They reach the relay only through its
    // queue, which outlives it, so the transfer's thread never holds the relay itself.
    SerialQueue& queue = queue_;
    upstream->onHead = [delivery](int status, Upstream::Headers headers) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                           std::string(HTTPStatus::reason(status)) + "\r\n";
        for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";
        // A head over the limit pauses nothing: the body's first piece will.
        (void)delivery->push(head);
        delivery->headSent.store(true);
    };
    upstream->onChunk = [delivery](std::string_view bytes) { return delivery->push(bytes); };
    upstream->onRecord = [weak, &queue](Record record) {
        queue.post([weak, record = std::move(record)]() mutable {
            if (auto self = weak.lock()) self->record(std::move(record));
        });
    };
    const Upstream* key = upstream.get();
    upstream->onEnd = [weak, delivery, key, &queue](bool complete) {
        // Posted after every drain that the pieces scheduled, so it finds nothing gathered.
        queue.post([weak, delivery, key, complete] {
            delivery->finish(complete);
            if (auto self = weak.lock()) {
                self->transfers_.erase(key);
                self->settle();
            }
        });
    };
    transfers_.emplace(key, upstream);
    upstream->start();
}

void Relay::ended() {
    --open_;
    settle();
}

// After a burst the allocator keeps the pages of every buffer it held at the peak, and the
// queue's thread its read buffers; once the relay has been quiet for `settleDelay`, both go
// back to the system.
void Relay::settle() {
    if (open_ != 0 || !transfers_.empty() || trimScheduled_) return;
    trimScheduled_ = true;
    queue_.after(settleDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->trimScheduled_ = false;
        if (self->open_ == 0 && self->transfers_.empty()) {
            Connection::releaseReadBuffers();
            ::malloc_trim(0);
        }
    });
}

bool Relay::isProxyPort(std::uint16_t port) const {
    return proxy_ && proxy_->listenerPort() == port;
}

void Relay::reply(std::shared_ptr<Connection> connection, std::string_view status) {
    std::string bytes =
        "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    connection->send(std::move(bytes));
    connection->sendFinal([connection](std::optional<Error>) { connection->cancel(); });
}

void Relay::record(Record record) {
    // Holds the signer, not the relay; the caller does not wait.
    auto bytes = record.encoded();
    if (!bytes) {
        Log::line("quillmeter sign: " + bytes.error().description);
        return;
    }
    append_(std::move(*bytes), [](Result<void> outcome) {
        if (!outcome) Log::line("quillmeter sign: " + outcome.error().description);
    });
}

}  // namespace quillmeter
