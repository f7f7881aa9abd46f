#include "relay/Relay.h"

#include <cstring>
#include <mutex>

#include "platform/Connection.h"
#include "platform/Listener.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/UTF8.h"
#include "proxy/Proxy.h"
#include "http/HTTPRequest.h"
#include "http/HTTPStatus.h"
#include "http/Route.h"
#include "relay/Upstream.h"

namespace quillmeter {
namespace {

bool isOwnHost(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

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

Relay::Relay(Append append, const Settings& settings, std::uint16_t listenPort)
    : append_(std::move(append)),
      settings_(settings),
      listenPort_(listenPort),
      queue_(std::make_unique<SerialQueue>("quillmeter.relay")) {}

// The program's relay lives until the process ends; tests make and drop many. The listener
// and the proxy are torn down on the queue, where they live; connections still open hold the
// relay only weakly and end with the queue.
Relay::~Relay() {
    auto teardown = [this] {
        if (listener_) listener_->cancel();
        proxy_.reset();
    };
    if (queue_->isCurrent()) {
        teardown();
    } else {
        queue_->sync(teardown);
    }
}

Result<std::shared_ptr<Relay>> Relay::create(Append append, const ProxyIdentity* identity,
                                             const Settings& settings,
                                             std::shared_ptr<const Anchors> anchors,
                                             std::uint16_t listenPort) {
    std::shared_ptr<Relay> relay(new Relay(std::move(append), settings, listenPort));
    Result<void> made;
    relay->queue_->sync([&] {
        auto listener = Listener::create(*relay->queue_, "127.0.0.1", listenPort);
        if (!listener) {
            made = listener.error();
            return;
        }
        relay->listener_ = std::move(*listener);
        // Port 0 (tests) lets the system choose; requests name the port actually bound.
        relay->listenPort_ = *relay->listener_->port();
        if (identity == nullptr) return;
        std::weak_ptr<Relay> weak = relay;
        auto proxy = Proxy::create(*identity, *relay->queue_, settings, std::move(anchors),
                                   [weak](Record record) {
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
    queue_->post([weak] {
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
    queue_->sync([&] { result = open_ == 0 && (!proxy_ || proxy_->idle()); });
    return result;
}

std::int64_t Relay::openConnections() {
    std::int64_t result = 0;
    queue_->sync([&] { result = open_; });
    return result;
}

void Relay::accept(std::shared_ptr<Connection> connection) {
    ++open_;
    std::weak_ptr<Relay> weak = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->setStateHandler(
        [weak, weakConnection](Connection::State state, const std::optional<Error>&) {
            if (state == Connection::State::failed) {
                if (auto c = weakConnection.lock()) c->cancel();
            } else if (state == Connection::State::cancelled) {
                if (auto self = weak.lock()) --self->open_;
            }
        });
    connection->start();
    read(std::move(connection), std::make_shared<std::string>());
}

void Relay::read(std::shared_ptr<Connection> connection, std::shared_ptr<std::string> buffer) {
    std::weak_ptr<Relay> weak = weak_from_this();
    Connection* c = connection.get();
    c->receive(readSize, [weak, connection = std::move(connection), buffer = std::move(buffer)](
                             std::string bytes, bool finished, std::optional<Error> error) mutable {
        auto self = weak.lock();
        if (!self) return;
        buffer->append(bytes);
        if (!self->examine(connection, *buffer)) return;
        if (!finished && !error) {
            self->read(std::move(connection), std::move(buffer));
        } else {
            connection->cancel();
        }
    });
}

bool Relay::examine(std::shared_ptr<Connection>& connection, std::string& buffer) {
    // Absolute form: a request for the relay itself continues in origin form; one for another
    // host is passed through to it unchanged.
    if (auto proxied = HTTPRequest::proxied(buffer)) {
        if (isOwnHost(proxied->host) && proxied->port == listenPort_) {
            buffer = std::move(proxied->originForm);
        } else if (auto forwarded = proxied->forwarded()) {
            --open_;
            connection->setStateHandler(nullptr);
            Proxy::tunnel(std::move(connection), proxied->host,
                          static_cast<std::uint16_t>(proxied->port), std::nullopt,
                          std::move(*forwarded), *queue_);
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
        std::string authority = connectAuthority(std::string_view(buffer).substr(0, end));
        --open_;
        connection->setStateHandler(nullptr);
        proxy_->connect(std::move(connection), authority, buffer.substr(end + 4));
        return false;
    }

    HTTPRequest::Parse parsed = HTTPRequest::parse(buffer);
    if (parsed.incomplete()) return true;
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

namespace {

// The body bytes that the transfer's thread has received and the relay's queue has not yet
// handed to the client connection. While a hand-over is pending, further pieces join it, so
// a fast response becomes a few large sends rather than one queue round per piece.
struct Outbox {
    std::mutex mutex;
    static constexpr std::size_t room = 64 * 1024;
    std::string bytes;
    bool scheduled = false;
};

}  // namespace

void Relay::forward(std::shared_ptr<Connection> connection, const HTTPRequest& request,
                    const Route& route) {
    auto upstream =
        Upstream::create(settings_, request.method, route, request.headers, request.body);
    // The callbacks run on the transfer's thread; every send is made on the relay's queue, in
    // order, since a connection is used only from its queue. A relay that has gone away takes
    // its queue with it: then there is nothing left to send to.
    std::weak_ptr<Relay> weak = weak_from_this();
    auto onQueue = [weak](std::function<void()> work) {
        if (auto self = weak.lock()) self->queue_->post(std::move(work));
    };
    auto outbox = std::make_shared<Outbox>();
    // Takes what has gathered, on the queue; what is sent is always in the order received.
    auto drain = [connection, outbox] {
        // The outbox is left with room for the next pieces, so that appending to it on the
        // transfer's thread rarely has to grow it.
        std::string bytes;
        bytes.reserve(Outbox::room);
        {
            std::lock_guard lock(outbox->mutex);
            bytes.swap(outbox->bytes);
            outbox->scheduled = false;
        }
        connection->send(std::move(bytes));
    };
    upstream->onHead = [connection, onQueue](int status, Upstream::Headers headers) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                           std::string(HTTPStatus::reason(status)) + "\r\n";
        for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";
        onQueue(
            [connection, head = std::move(head)]() mutable { connection->send(std::move(head)); });
    };
    upstream->onChunk = [outbox, onQueue, drain](std::string_view bytes) {
        {
            std::lock_guard lock(outbox->mutex);
            outbox->bytes.append(bytes);
            if (outbox->scheduled) return;
            outbox->scheduled = true;
        }
        onQueue(drain);
    };
    upstream->onEnd = [connection, onQueue] {
        // Posted after every drain that the pieces scheduled, so it finds the outbox empty.
        onQueue([connection] {
            connection->sendFinal([connection](std::optional<Error>) { connection->cancel(); });
        });
    };
    upstream->onRecord = [weak](Record record) {
        if (auto self = weak.lock()) self->record(std::move(record));
    };
    upstream->start();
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
