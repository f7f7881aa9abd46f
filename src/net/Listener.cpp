#include "net/Listener.h"

#include "net/ConnectionImpl.h"
#include "platform/SerialQueue.h"

namespace quillmeter {

struct Listener::Impl {
    Impl(asio::io_context& io, std::shared_ptr<TLSContext> tls)
        : io(io), acceptor(io), tls(std::move(tls)) {}
    asio::io_context& io;
    asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<TLSContext> tls;
    ConnectionHandler onConnection;
    FailureHandler onFailed;
    std::optional<std::uint16_t> port;
    bool cancelled = false;
    std::unique_ptr<asio::steady_timer> backoff;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() = default;

Result<std::shared_ptr<Listener>> Listener::create(SerialQueue& queue, const std::string& address,
                                                   std::uint16_t port,
                                                   std::shared_ptr<TLSContext> tls) {
    auto& io = *static_cast<asio::io_context*>(queue.context());
    auto impl = std::make_unique<Impl>(io, std::move(tls));
    asio::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return fail(address + ": " + ec.message());
    asio::ip::tcp::endpoint endpoint(ip, port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(address + ":" + std::to_string(port) + ": " + ec.message());
    impl->port = impl->acceptor.local_endpoint(ec).port();
    return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

std::optional<std::uint16_t> Listener::port() const {
    return impl_->cancelled ? std::nullopt : impl_->port;
}

void Listener::start(ConnectionHandler onConnection, FailureHandler onFailed) {
    impl_->onConnection = std::move(onConnection);
    impl_->onFailed = std::move(onFailed);
    Impl& impl = *impl_;
    asio::post(impl.io, [weak = weak_from_this(), &impl] {
        if (weak.lock()) acceptNext(weak, impl);
    });
}

void Listener::acceptNext(std::weak_ptr<Listener> weak, Listener::Impl& impl) {
    impl.acceptor.async_accept([weak, &impl](const asio::error_code& ec,
                                             asio::ip::tcp::socket socket) {
        auto self = weak.lock();
        if (!self || impl.cancelled) return;
        if (ec) {
            // Running out of descriptors or memory passes; try again shortly rather than spin.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
                impl.backoff =
                    std::make_unique<asio::steady_timer>(impl.io, std::chrono::milliseconds(100));
                impl.backoff->async_wait([weak, &impl](const asio::error_code& e) {
                    if (!e && weak.lock()) acceptNext(weak, impl);
                });
                return;
            }
            impl.port.reset();
            if (impl.onFailed) impl.onFailed(fail(ec.message()));
            return;
        }
        auto connection =
            std::shared_ptr<Connection>(new Connection(std::make_unique<Connection::Impl>(
                impl.io, std::move(socket), impl.tls, false, std::string(), 0)));
        acceptNext(weak, impl);
        if (impl.onConnection) impl.onConnection(std::move(connection));
    });
}

void Listener::cancel() {
    impl_->cancelled = true;
    asio::error_code ec;
    impl_->acceptor.close(ec);
    if (impl_->backoff) impl_->backoff->cancel();
}

}  // namespace quillmeter
