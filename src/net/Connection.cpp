#include "net/Connection.h"

#include <linux/sockios.h>
#include <openssl/err.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>

#include "net/AddressCache.h"
#include "net/ConnectionImpl.h"
#include "platform/Crypto.h"
#include "platform/SerialQueue.h"

namespace quillmeter {
namespace {

Error cancelledError() {
    return fail("connection cancelled");
}

Error asioError(const asio::error_code& ec) {
    return fail(ec.message());
}

// OpenSSL writes to sockets with plain send(), so a peer that has gone away would raise
// SIGPIPE and end the program; the error is handled as a value instead.
void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    ignoreSigpipe();
}

Connection::~Connection() {
    if (impl_->ssl != nullptr) SSL_free(impl_->ssl);
}

std::shared_ptr<Connection> Connection::outgoing(SerialQueue& queue, std::string host,
                                                 std::uint16_t port,
                                                 std::shared_ptr<TLSContext> tls) {
    auto& io = *static_cast<asio::io_context*>(queue.context());
    return std::shared_ptr<Connection>(new Connection(std::make_unique<Impl>(
        io, asio::ip::tcp::socket(io), std::move(tls), true, std::move(host), port)));
}

Connection::State Connection::state() const {
    return impl_->state;
}

std::uint16_t Connection::localPort() const {
    asio::error_code ec;
    auto ep = impl_->socket.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void Connection::setStateHandler(StateHandler handler) {
    impl_->stateHandler = std::move(handler);
}

void Connection::setHeardHandler(std::function<void()> handler) {
    impl_->heardHandler = std::move(handler);
}

// Every state change reaches the handler asynchronously, on the queue, in order. After the
// cancelled state the handler is dropped, which ends any cycle through captured references.
static void deliverState(const std::shared_ptr<Connection>& self, Connection::Impl& impl,
                         Connection::State state, std::optional<Error> error) {
    asio::post(impl.io, [self, &impl, state, error = std::move(error)] {
        if (impl.stateHandler) {
            auto handler = impl.stateHandler;
            handler(state, error);
        }
        if (state == Connection::State::cancelled) impl.stateHandler = nullptr;
    });
}

namespace {

// What a TLS call asks of the socket before it can go on.
enum class Want { done, read, write, closed, error };

Want classify(SSL* ssl, int ret, std::optional<Error>& error) {
    int err = SSL_get_error(ssl, ret);
    switch (err) {
        case SSL_ERROR_NONE:
            return Want::done;
        case SSL_ERROR_WANT_READ:
            return Want::read;
        case SSL_ERROR_WANT_WRITE:
            return Want::write;
        case SSL_ERROR_ZERO_RETURN:
            return Want::closed;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0 && errno == 0) return Want::closed;
            error = fail(errno != 0 ? std::string(std::strerror(errno)) : Crypto::lastError());
            ERR_clear_error();
            return Want::error;
        default:
            error = fail("TLS: " + Crypto::lastError());
            return Want::error;
    }
}

}  // namespace

namespace {

// Runs one step of a TLS operation whenever the socket is ready for what OpenSSL wants.
// `step` returns what it wants next; `finish` gets the outcome.
void driveTLS(std::shared_ptr<Connection> self, Connection::Impl& impl,
              std::function<Want(std::optional<Error>&)> step,
              std::function<void(Want, std::optional<Error>)> finish) {
    std::optional<Error> error;
    errno = 0;
    Want want = step(error);
    if (want != Want::read && want != Want::write) {
        finish(want, std::move(error));
        return;
    }
    if (impl.state == Connection::State::cancelled) {
        finish(Want::error, cancelledError());
        return;
    }
    auto type =
        want == Want::read ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write;
    impl.socket.async_wait(type, [self, &impl, step = std::move(step),
                                  finish = std::move(finish)](const asio::error_code& ec) mutable {
        if (ec) {
            finish(Want::error,
                   impl.state == Connection::State::cancelled ? cancelledError() : asioError(ec));
            return;
        }
        driveTLS(std::move(self), impl, std::move(step), std::move(finish));
    });
}

}  // namespace

static void pumpSends(const std::shared_ptr<Connection>& self, Connection::Impl& impl);

static void becomeReady(const std::shared_ptr<Connection>& self, Connection::Impl& impl) {
    if (impl.state == Connection::State::cancelled) return;
    impl.state = Connection::State::ready;
    deliverState(self, impl, Connection::State::ready, std::nullopt);
    auto waiting = std::move(impl.untilReady);
    impl.untilReady.clear();
    for (auto& op : waiting) op();
    pumpSends(self, impl);
}

static void failWith(const std::shared_ptr<Connection>& self, Connection::Impl& impl, Error error) {
    if (impl.state == Connection::State::cancelled || impl.state == Connection::State::failed)
        return;
    impl.state = Connection::State::failed;
    deliverState(self, impl, Connection::State::failed, std::move(error));
}

namespace {

// TLS reads come straight from the socket; writes gather in a buffer of `kWriteBufferSize`
// that goes to the socket when full or flushed (`flushTLS`). OpenSSL writes each record of at
// most 16 KB with a call of its own, and every call is a trip through the kernel's TCP
// stack: gathered, one trip carries four records.
constexpr int kWriteBufferSize = 64 * 1024;

bool attachSocket(SSL* ssl, int fd) {
    BIO* socket = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (socket == nullptr || buffer == nullptr ||
        BIO_set_write_buffer_size(buffer, kWriteBufferSize) != 1) {
        BIO_free(socket);
        BIO_free(buffer);
        return false;
    }
    // The socket BIO is both the read side and the end of the write chain: one reference each.
    BIO_up_ref(socket);
    BIO_push(buffer, socket);
    SSL_set_bio(ssl, socket, buffer);
    return true;
}

// Sends what the write buffer holds.
Want flushTLS(SSL* ssl, std::optional<Error>& error) {
    BIO* out = SSL_get_wbio(ssl);
    if (BIO_flush(out) > 0) return Want::done;
    if (BIO_should_retry(out)) return Want::write;
    error = fail(errno != 0 ? std::string(std::strerror(errno)) : "TLS: " + Crypto::lastError());
    ERR_clear_error();
    return Want::error;
}

}  // namespace

static void handshake(const std::shared_ptr<Connection>& self, Connection::Impl& impl) {
    asio::error_code ec;
    impl.socket.set_option(asio::ip::tcp::no_delay(true), ec);
    impl.socket.native_non_blocking(true, ec);
    if (!impl.tls) {
        becomeReady(self, impl);
        return;
    }
    impl.ssl = SSL_new(impl.tls->get());
    if (impl.ssl == nullptr || !attachSocket(impl.ssl, impl.socket.native_handle())) {
        failWith(self, impl, fail("TLS: " + Crypto::lastError()));
        return;
    }
    if (impl.tls->isServer()) {
        SSL_set_accept_state(impl.ssl);
    } else {
        SSL_set_connect_state(impl.ssl);
        impl.tls->prepare(impl.ssl);
    }
    SSL* ssl = impl.ssl;
    driveTLS(
        self, impl,
        [self, ssl, &impl](std::optional<Error>& error) {
            Want want = classify(ssl, SSL_do_handshake(ssl), error);
            // The peer's first bytes have been read: the heard handler runs once, after this.
            if (impl.heardHandler && BIO_number_read(SSL_get_rbio(ssl)) > 0) {
                asio::post(impl.io, [self, &impl, heard = std::move(impl.heardHandler)] {
                    if (impl.state != Connection::State::cancelled) heard();
                });
                impl.heardHandler = nullptr;
            }
            return want;
        },
        [self, &impl](Want want, std::optional<Error> error) {
            if (want == Want::done) {
                becomeReady(self, impl);
            } else {
                if (!error) error = fail("TLS handshake: connection closed");
                long verify = SSL_get_verify_result(impl.ssl);
                if (verify != X509_V_OK) {
                    error = fail(std::string("TLS handshake: certificate not trusted: ") +
                                 X509_verify_cert_error_string(verify));
                }
                failWith(self, impl, std::move(*error));
            }
        });
}

namespace {

// The addresses that names resolved to lately, shared by every outgoing connection of every
// queue, so each use holds the lock.
class KeptAddresses {
  public:
    std::optional<std::vector<std::string>> find(const std::string& host, std::uint16_t port) {
        std::lock_guard lock(mutex_);
        return cache_.find(host, port, AddressCache::Clock::now());
    }
    void keep(const std::string& host, std::uint16_t port, std::vector<std::string> addresses) {
        std::lock_guard lock(mutex_);
        cache_.keep(host, port, std::move(addresses), AddressCache::Clock::now());
    }
    void forget(const std::string& host, std::uint16_t port) {
        std::lock_guard lock(mutex_);
        cache_.forget(host, port);
    }

  private:
    std::mutex mutex_;
    AddressCache cache_;
};

KeptAddresses& keptAddresses() {
    static KeptAddresses kept;
    return kept;
}

}  // namespace

static void resolve(const std::shared_ptr<Connection>& self, Connection::Impl& impl);

// Connects to the first of `endpoints` that answers. When they were kept from an earlier
// resolution and none answers, the name is forgotten and resolved afresh.
static void connect(const std::shared_ptr<Connection>& self, Connection::Impl& impl,
                    std::vector<asio::ip::tcp::endpoint> endpoints, bool kept) {
    asio::async_connect(
        impl.socket, endpoints,
        [self, &impl, kept](const asio::error_code& ec, const asio::ip::tcp::endpoint&) {
            if (impl.state == Connection::State::cancelled) return;
            if (ec && kept) {
                keptAddresses().forget(impl.host, impl.port);
                resolve(self, impl);
                return;
            }
            if (ec) {
                failWith(self, impl, fail(impl.host + ": " + ec.message()));
                return;
            }
            handshake(self, impl);
        });
}

static void resolve(const std::shared_ptr<Connection>& self, Connection::Impl& impl) {
    impl.resolver = std::make_unique<asio::ip::tcp::resolver>(impl.io);
    impl.resolver->async_resolve(
        impl.host, std::to_string(impl.port),
        [self, &impl](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
            if (impl.state == Connection::State::cancelled) return;
            if (ec) {
                failWith(self, impl, fail(impl.host + ": " + ec.message()));
                return;
            }
            std::vector<asio::ip::tcp::endpoint> endpoints;
            std::vector<std::string> addresses;
            for (const auto& entry : results) {
                endpoints.push_back(entry.endpoint());
                addresses.push_back(entry.endpoint().address().to_string());
            }
            keptAddresses().keep(impl.host, impl.port, std::move(addresses));
            connect(self, impl, std::move(endpoints), false);
        });
}

void Connection::start() {
    auto self = shared_from_this();
    Impl& impl = *impl_;
    if (impl.state != State::setup) return;
    impl.state = State::preparing;
    deliverState(self, impl, State::preparing, std::nullopt);
    if (!impl.outgoing) {
        handshake(self, impl);
        return;
    }
    // An address needs no resolver, and a name resolved lately is taken as it was: the
    // resolver answers on a thread of its own, a hop that costs a connection up to a
    // millisecond or more.
    asio::error_code ec;
    const auto address = asio::ip::make_address(impl.host, ec);
    if (!ec) {
        connect(self, impl, {asio::ip::tcp::endpoint(address, impl.port)}, false);
        return;
    }
    if (const auto kept = keptAddresses().find(impl.host, impl.port)) {
        std::vector<asio::ip::tcp::endpoint> endpoints;
        for (const std::string& text : *kept)
            endpoints.emplace_back(asio::ip::make_address(text, ec), impl.port);
        connect(self, impl, std::move(endpoints), true);
        return;
    }
    resolve(self, impl);
}

namespace {

constexpr std::size_t kScratchSize = 256 * 1024;
// A read of at least this many bytes hands on the buffer it was read into instead of a copy;
// a shorter one is copied out, so that a trickle of small reads never holds large buffers.
constexpr std::size_t kHandOverSize = 16 * 1024;
// How many buffers whose bytes were sent a thread keeps for its next reads.
constexpr std::size_t kSpareBuffers = 4;

// The read buffer shared by every connection of the calling thread, and the spare buffers
// that come back once the bytes handed on in them were sent.
struct ReadBuffers {
    std::string current;
    std::vector<std::string> spare;
};

ReadBuffers& readBuffers() {
    thread_local ReadBuffers buffers;
    return buffers;
}

// The thread's read buffer, with room for `limit` bytes.
char* scratch(std::size_t limit) {
    ReadBuffers& buffers = readBuffers();
    if (buffers.current.size() < limit && !buffers.spare.empty()) {
        buffers.current = std::move(buffers.spare.back());
        buffers.spare.pop_back();
    }
    if (buffers.current.size() < limit) buffers.current.resize(limit);
    return buffers.current.data();
}

// The first `size` bytes of the thread's read buffer, as bytes of their own.
std::string takeRead(std::size_t size) {
    ReadBuffers& buffers = readBuffers();
    if (size < kHandOverSize) return std::string(buffers.current.data(), size);
    std::string bytes = std::move(buffers.current);
    buffers.current = std::string();
    bytes.resize(size);
    return bytes;
}

// Keeps the buffer of bytes that were sent for the thread's next reads, if it was one.
void reuse(std::string bytes) {
    ReadBuffers& buffers = readBuffers();
    if (bytes.capacity() < kHandOverSize || bytes.capacity() > kScratchSize ||
        buffers.spare.size() >= kSpareBuffers) {
        return;
    }
    buffers.spare.push_back(std::move(bytes));
}

}  // namespace

void Connection::releaseReadBuffers() {
    ReadBuffers& buffers = readBuffers();
    buffers.current = std::string();
    buffers.spare = {};
}

static void readPlain(std::shared_ptr<Connection> self, Connection::Impl& impl, std::size_t limit,
                      Connection::ReceiveHandler handler) {
    impl.socket.async_wait(
        asio::ip::tcp::socket::wait_read,
        [self = std::move(self), &impl, limit,
         handler = std::move(handler)](const asio::error_code& waited) mutable {
            asio::error_code ec = waited;
            std::size_t n = 0;
            if (!ec) n = impl.socket.read_some(asio::buffer(scratch(limit), limit), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                readPlain(std::move(self), impl, limit, std::move(handler));
            } else if (ec == asio::error::eof) {
                handler({}, true, std::nullopt);
            } else if (ec) {
                Error error =
                    impl.state == Connection::State::cancelled ? cancelledError() : asioError(ec);
                failWith(self, impl, error);
                handler({}, false, error);
            } else {
                handler(takeRead(n), false, std::nullopt);
            }
        });
}

void Connection::receive(std::size_t maximum, ReceiveHandler handler) {
    auto self = shared_from_this();
    Impl& impl = *impl_;
    if (impl.state == State::setup || impl.state == State::preparing) {
        impl.untilReady.push_back([this, maximum, handler = std::move(handler)]() mutable {
            receive(maximum, std::move(handler));
        });
        return;
    }
    if (impl.state != State::ready) {
        asio::post(impl.io,
                   [handler = std::move(handler)] { handler({}, false, cancelledError()); });
        return;
    }
    // Reads wait for the socket to be readable and then read into one scratch buffer of the
    // queue's thread, so an idle connection holds no read buffer of its own.
    const std::size_t limit = std::min(std::max<std::size_t>(maximum, 1), kScratchSize);
    if (!impl.ssl) {
        readPlain(self, impl, limit, std::move(handler));
        return;
    }
    SSL* ssl = impl.ssl;
    auto got = std::make_shared<std::size_t>(0);
    driveTLS(
        self, impl,
        [ssl, got, limit](std::optional<Error>& error) {
            // Drain every record already received, up to the limit: one TLS record is at most
            // 16 KB, and handing them over one by one would multiply the work per byte.
            char* buffer = scratch(limit);
            while (*got < limit) {
                std::size_t n = 0;
                int ret = SSL_read_ex(ssl, buffer + *got, limit - *got, &n);
                if (ret == 1) {
                    *got += n;
                    continue;
                }
                std::optional<Error> failure;
                Want want = classify(ssl, ret, failure);
                if (*got > 0) return Want::done;  // what follows is reported on the next read
                error = std::move(failure);
                return want;
            }
            return Want::done;
        },
        [self, &impl, got, handler = std::move(handler)](Want want, std::optional<Error> error) {
            if (want == Want::done) {
                handler(takeRead(*got), false, std::nullopt);
            } else if (want == Want::closed) {
                handler({}, true, std::nullopt);
            } else {
                Error e = error ? *error : cancelledError();
                failWith(self, impl, e);
                handler({}, false, e);
            }
        });
}

static void sendDone(const std::shared_ptr<Connection>& self, Connection::Impl& impl,
                     std::optional<Error> error) {
    Connection::Impl::PendingSend done = std::move(impl.sends.front());
    impl.sends.pop_front();
    impl.sending = false;
    reuse(std::move(done.bytes));
    if (error) failWith(self, impl, *error);
    if (done.done) done.done(std::move(error));
    pumpSends(self, impl);
}

// Failed or cancelled: every queued send ends with an error.
static void failQueuedSends(Connection::Impl& impl) {
    while (!impl.sends.empty()) {
        auto pending = std::move(impl.sends.front());
        impl.sends.pop_front();
        if (pending.done) {
            asio::post(impl.io, [done = std::move(pending.done)] { done(cancelledError()); });
        }
    }
}

// The first queued send on a plain socket: its bytes, or a TCP half-close for the final one.
static void sendPlain(const std::shared_ptr<Connection>& self, Connection::Impl& impl) {
    Connection::Impl::PendingSend& head = impl.sends.front();
    if (head.final) {
        impl.finalSent = true;
        asio::error_code ec;
        impl.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        asio::post(impl.io, [self, &impl, ec] {
            sendDone(self, impl, ec ? std::optional<Error>(asioError(ec)) : std::nullopt);
        });
        return;
    }
    asio::async_write(impl.socket, asio::buffer(head.bytes),
                      [self, &impl](const asio::error_code& ec, std::size_t) {
                          std::optional<Error> error;
                          if (ec)
                              error = impl.state == Connection::State::cancelled ? cancelledError()
                                                                                 : asioError(ec);
                          sendDone(self, impl, std::move(error));
                      });
}

// The final send on TLS: close_notify, then a TCP half-close (RFC 8446 section 6.1).
static void sendTLSFinal(const std::shared_ptr<Connection>& self, Connection::Impl& impl) {
    SSL* ssl = impl.ssl;
    impl.finalSent = true;
    auto notified = std::make_shared<bool>(false);
    driveTLS(
        self, impl,
        [ssl, notified](std::optional<Error>& error) {
            if (!*notified) {
                int ret = SSL_shutdown(ssl);
                // 0: our close_notify is written; the peer's has not come yet, and need not.
                if (ret < 0) return classify(ssl, ret, error);
                *notified = true;
            }
            return flushTLS(ssl, error);
        },
        [self, &impl](Want want, std::optional<Error> error) {
            asio::error_code ec;
            impl.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            if (want == Want::done || want == Want::closed)
                error.reset();
            else if (!error)
                error = cancelledError();
            sendDone(self, impl, std::move(error));
        });
}

// The bytes of the first queued send on TLS, written whole and flushed across as many waits as
// needed.
static void sendTLSBytes(const std::shared_ptr<Connection>& self, Connection::Impl& impl) {
    SSL* ssl = impl.ssl;
    auto offset = std::make_shared<std::size_t>(0);
    driveTLS(
        self, impl,
        [ssl, &impl, offset](std::optional<Error>& error) {
            const std::string& bytes = impl.sends.front().bytes;
            while (*offset < bytes.size()) {
                std::size_t written = 0;
                int ret =
                    SSL_write_ex(ssl, bytes.data() + *offset, bytes.size() - *offset, &written);
                if (ret != 1) return classify(ssl, ret, error);
                *offset += written;
            }
            return flushTLS(ssl, error);
        },
        [self, &impl](Want want, std::optional<Error> error) {
            if (want == Want::done)
                error.reset();
            else if (!error)
                error = fail("connection closed");
            sendDone(self, impl, std::move(error));
        });
}

// abort(): polls the socket's output queue (bytes not yet acknowledged by the peer) until it is
// empty, or has not shrunk for `resetDrainLimit`, then resets the connection. A reset throws
// away whatever the peer has not acknowledged, so waiting first is what lets the peer read
// every byte sent before it sees the reset.
static void resetWhenAcknowledged(const std::shared_ptr<Connection>& self, Connection::Impl& impl,
                                  int unacknowledged,
                                  std::chrono::steady_clock::time_point progress) {
    if (impl.state == Connection::State::cancelled) {
        sendDone(self, impl, cancelledError());
        return;
    }
    const int fd = impl.socket.native_handle();
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) queued = 0;
    const auto now = std::chrono::steady_clock::now();
    if (queued < unacknowledged) progress = now;
    if (queued > 0 && now - progress < Connection::resetDrainLimit) {
        if (!impl.resetTimer) impl.resetTimer = std::make_unique<asio::steady_timer>(impl.io);
        impl.resetTimer->expires_after(std::chrono::milliseconds(5));
        impl.resetTimer->async_wait([self, &impl, queued, progress](const asio::error_code&) {
            resetWhenAcknowledged(self, impl, queued, progress);
        });
        return;
    }
    // SO_LINGER with a zero time: close() sends a reset (RFC 9293 section 3.6.1 "abort").
    ::linger option{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Connection::Impl::PendingSend done = std::move(impl.sends.front());
    impl.sends.pop_front();
    impl.sending = false;
    self->cancel();
    if (done.done) done.done(std::nullopt);
}

// Starts the first queued send unless one is under way; sends are carried out one at a time,
// in order.
static void pumpSends(const std::shared_ptr<Connection>& self, Connection::Impl& impl) {
    if (impl.sending || impl.sends.empty()) return;
    if (impl.state != Connection::State::ready) {
        failQueuedSends(impl);
        return;
    }
    impl.sending = true;
    const Connection::Impl::PendingSend& head = impl.sends.front();
    if (head.reset) {
        resetWhenAcknowledged(self, impl, std::numeric_limits<int>::max(),
                              std::chrono::steady_clock::now());
    } else if (head.final && impl.finalSent) {
        sendDone(self, impl, std::nullopt);
    } else if (!impl.ssl) {
        sendPlain(self, impl);
    } else if (head.final) {
        sendTLSFinal(self, impl);
    } else {
        sendTLSBytes(self, impl);
    }
}

void Connection::send(std::string bytes, SendHandler handler) {
    auto self = shared_from_this();
    if (bytes.empty()) {
        if (handler)
            asio::post(impl_->io, [handler = std::move(handler)] { handler(std::nullopt); });
        return;
    }
    impl_->sends.push_back({std::move(bytes), false, std::move(handler)});
    if (impl_->state == State::setup || impl_->state == State::preparing) return;
    pumpSends(self, *impl_);
}

void Connection::sendFinal(SendHandler handler) {
    auto self = shared_from_this();
    impl_->sends.push_back({{}, true, std::move(handler)});
    if (impl_->state == State::setup || impl_->state == State::preparing) return;
    pumpSends(self, *impl_);
}

void Connection::abort(SendHandler handler) {
    auto self = shared_from_this();
    impl_->sends.push_back({{}, false, std::move(handler), true});
    if (impl_->state == State::setup || impl_->state == State::preparing) return;
    pumpSends(self, *impl_);
}

void Connection::cancel() {
    auto self = shared_from_this();
    Impl& impl = *impl_;
    if (impl.state == State::cancelled) return;
    impl.state = State::cancelled;
    impl.heardHandler = nullptr;
    if (impl.resolver) impl.resolver->cancel();
    asio::error_code ec;
    if (impl.resetTimer) impl.resetTimer->cancel();
    impl.socket.close(ec);
    // Reads waiting for readiness end with an error; queued sends end with an error.
    auto waiting = std::move(impl.untilReady);
    impl.untilReady.clear();
    for (auto& op : waiting) op();
    pumpSends(self, impl);
    deliverState(self, impl, State::cancelled, std::nullopt);
}

}  // namespace quillmeter
