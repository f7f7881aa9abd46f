// The only translation unit of the test support that includes asio.
#include "support/TestUpstream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <asio.hpp>
#include <asio/redirect_error.hpp>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/HTTPRequest.h"
#include "platform/OpenSSLPointers.h"

namespace quillmeter::test {

namespace {

using asio::ip::tcp;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

std::vector<std::string> TestUpstream::compressed(const std::vector<std::string>& pieces,
                                                  bool zlibFormat) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, zlibFormat ? 15 : 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < pieces.size() || (pieces.empty() && out.empty()); ++i) {
        std::string_view in = i < pieces.size() ? std::string_view(pieces[i]) : "";
        bool last = i + 1 >= pieces.size();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        std::string encoded;
        char buffer[16384];
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
            encoded.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
        out.push_back(std::move(encoded));
    }
    deflateEnd(&z);
    return out;
}

struct TestUpstream::Server {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    SSL_CTX* ctx = nullptr;
    std::thread thread;

    mutable std::mutex mutex;
    // Responses are shared, not copied, so that large bodies cost the server nothing per request.
    std::function<std::shared_ptr<const Response>(const Request&)> handler;
    std::vector<Request> received;
    std::size_t accepted = 0;

    ~Server() {
        io.stop();
        if (thread.joinable()) thread.join();
        SSL_CTX_free(ctx);
    }

    void record(Request r) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(r));
    }

    std::shared_ptr<const Response> answer(const Request& r) {
        decltype(handler) h;
        {
            std::lock_guard lock(mutex);
            h = handler;
        }
        if (!h) {
            auto none = std::make_shared<Response>();
            none->status = 404;
            return none;
        }
        return h(r);
    }

    // Waits until the socket is ready for what OpenSSL asked for. False when the connection
    // cannot go on.
    static asio::awaitable<bool> ready(tcp::socket& socket, SSL* ssl, int result) {
        int error = SSL_get_error(ssl, result);
        asio::error_code ec;
        if (error == SSL_ERROR_WANT_READ) {
            co_await socket.async_wait(tcp::socket::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
        } else if (error == SSL_ERROR_WANT_WRITE) {
            co_await socket.async_wait(tcp::socket::wait_write,
                                       asio::redirect_error(asio::use_awaitable, ec));
        } else {
            ERR_clear_error();
            co_return false;
        }
        co_return !ec;
    }

    static asio::awaitable<bool> write(tcp::socket& socket, SSL* ssl, std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t written = 0;
            int r = SSL_write_ex(ssl, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 16),
                                 &written);
            if (r == 1) {
                bytes.remove_prefix(written);
            } else if (!co_await ready(socket, ssl, r)) {
                co_return false;
            }
        }
        co_return true;
    }

    asio::awaitable<void> session(tcp::socket socket) {
        socket.set_option(tcp::no_delay(true));
        socket.non_blocking(true);
        SSLPtr owned(SSL_new(ctx));
        SSL* ssl = owned.get();
        if (ssl == nullptr) co_return;
        SSL_set_fd(ssl, socket.native_handle());
        for (int r; (r = SSL_accept(ssl)) != 1;) {
            if (!co_await ready(socket, ssl, r)) co_return;
        }

        // Read one request (or what arrives of it before the client stops).
        std::string buffer;
        Request request;
        for (;;) {
            char chunk[16384];
            std::size_t n = 0;
            int r = SSL_read_ex(ssl, chunk, sizeof chunk, &n);
            if (r == 1) {
                buffer.append(chunk, n);
                HTTPRequest::Parse p = HTTPRequest::parse(buffer);
                if (p.incomplete()) continue;
                if (p.complete()) {
                    request.method = p.request.method;
                    request.target = p.request.target;
                    request.headers = p.request.headers;
                    request.body = p.request.body;
                    request.complete = true;
                }
                break;
            }
            if (!co_await ready(socket, ssl, r)) break;
        }
        std::size_t headEnd = buffer.find("\r\n\r\n");
        request.head = buffer.substr(0, headEnd);
        if (!request.complete)
            request.body = headEnd == std::string::npos ? "" : buffer.substr(headEnd + 4);
        if (buffer.empty()) co_return;
        record(request);
        if (!request.complete) co_return;

        std::shared_ptr<const Response> response = answer(request);
        co_await send(socket, ssl, *response);
    }

    asio::awaitable<void> send(tcp::socket& socket, SSL* ssl, const Response& response) {
        if (!response.raw.empty()) {
            if (co_await write(socket, ssl, response.raw)) co_await finish(socket, ssl);
            co_return;
        }
        std::vector<std::string> encoded;
        if (response.gzip) encoded = compressed(response.body);
        const std::vector<std::string>& pieces = response.gzip ? encoded : response.body;
        std::string head =
            "HTTP/1.1 " + std::to_string(response.status) + " " +
            (response.reason.empty() ? reasonPhrase(response.status) : response.reason) + "\r\n";
        for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
        if (response.gzip) head += "Content-Encoding: gzip\r\n";
        std::size_t total = 0;
        for (const std::string& p : pieces) total += p.size();
        if (!pieces.empty()) total += pieces.front().size() * (response.repeatFirst - 1);
        const bool chunked = response.framing == Response::Framing::chunked;
        if (response.framing == Response::Framing::length) {
            head += "Content-Length: " + std::to_string(total) + "\r\n";
        } else if (chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        }
        const bool keepOpen = response.keepOpen && response.framing != Response::Framing::close;
        head += keepOpen ? "\r\n" : "Connection: close\r\n\r\n";
        if (!co_await write(socket, ssl, head)) co_return;

        // Body bytes on the wire, framing included, counted against `cutAfter`. False once
        // the connection was cut or failed.
        std::size_t sent = 0;
        auto emit = [&](std::string_view bytes) -> asio::awaitable<bool> {
            if (response.cutAfter && sent + bytes.size() >= *response.cutAfter) {
                // The bytes up to the limit, then the TCP connection ends without TLS
                // close_notify.
                co_await write(socket, ssl, bytes.substr(0, *response.cutAfter - sent));
                asio::error_code ec;
                socket.shutdown(tcp::socket::shutdown_both, ec);
                co_return false;
            }
            sent += bytes.size();
            co_return co_await write(socket, ssl, bytes);
        };
        for (std::size_t index = 0; index < pieces.size(); ++index) {
            const std::string& piece = pieces[index];
            for (std::size_t again = index == 0 ? response.repeatFirst : 1; again > 1; --again) {
                if (!co_await emit(piece)) co_return;
            }
            if (response.pause.count() > 0) {
                asio::steady_timer timer(socket.get_executor(), response.pause);
                asio::error_code ec;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            if (chunked) {
                if (piece.empty()) continue;  // an empty chunk would end the body
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                if (!co_await emit(size) || !co_await emit(piece) || !co_await emit("\r\n")) {
                    co_return;
                }
            } else if (!co_await emit(piece)) {
                co_return;
            }
        }
        // RFC 9112 section 7.1: the last chunk.
        if (chunked && !co_await emit("0\r\n\r\n")) co_return;
        if (keepOpen) {
            co_await drain(socket);
        } else {
            co_await finish(socket, ssl);
        }
    }

    // Sends close_notify, then ends the TCP stream (RFC 8446 section 6.1).
    static asio::awaitable<void> finish(tcp::socket& socket, SSL* ssl) {
        SSL_shutdown(ssl);
        asio::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        co_await drain(socket);
    }

    // Lets the client read to the end before the socket goes away: waits until it closes.
    static asio::awaitable<void> drain(tcp::socket& socket) {
        asio::error_code ec;
        char sink[4096];
        for (;;) {
            co_await socket.async_wait(tcp::socket::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            std::size_t n = socket.read_some(asio::buffer(sink), ec);
            if (ec || n == 0) co_return;
        }
    }

    asio::awaitable<void> accept() {
        for (;;) {
            asio::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            {
                std::lock_guard lock(mutex);
                ++accepted;
            }
            asio::co_spawn(io, session(std::move(socket)), [](std::exception_ptr) {});
        }
    }
};

std::optional<std::string> TestUpstream::Request::header(std::string_view name) const {
    std::string wanted = lower(name);
    for (const auto& [n, v] : headers) {
        if (lower(n) == wanted) return v;
    }
    return std::nullopt;
}

TestUpstream::Response TestUpstream::Response::eventStream(std::vector<std::string> events,
                                                           int status) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}};
    r.body = std::move(events);
    r.framing = Framing::chunked;
    return r;
}

TestUpstream::Response TestUpstream::Response::json(std::string body, int status) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = {std::move(body)};
    return r;
}

TestUpstream::TestUpstream(const TestCA& ca, std::vector<std::string> hosts, std::uint16_t port)
    : ca_(ca), server_(std::make_unique<Server>()) {
    // OpenSSL writes to the socket with write(2), which raises SIGPIPE when the client has
    // already gone (a refused certificate, a cut transfer); that must be an error, not the end
    // of the test program.
    std::signal(SIGPIPE, SIG_IGN);
    TestCA::Leaf leaf = ca.issue(hosts);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error("TestUpstream: SSL_CTX_new");
    server_->ctx = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    BIO* bio =
        BIO_new_mem_buf(leaf.certificatePEM.data(), static_cast<int>(leaf.certificatePEM.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(leaf.keyPEM.data(), static_cast<int>(leaf.keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bool ok = certificate != nullptr && key != nullptr &&
              SSL_CTX_use_certificate(ctx, certificate) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("TestUpstream: cannot load the leaf");

    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    server_->acceptor.open(endpoint.protocol());
    server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    asio::error_code ec;
    server_->acceptor.bind(endpoint, ec);
    if (!ec) server_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("TestUpstream: cannot listen: " + ec.message());

    asio::co_spawn(server_->io, server_->accept(), asio::detached);
    server_->thread = std::thread([s = server_.get()] { s->io.run(); });
}

TestUpstream::~TestUpstream() = default;

std::uint16_t TestUpstream::port() const {
    return server_->acceptor.local_endpoint().port();
}

void TestUpstream::respond(Response response) {
    auto shared = std::make_shared<const Response>(std::move(response));
    std::lock_guard lock(server_->mutex);
    server_->handler = [shared](const Request&) { return shared; };
}

void TestUpstream::respond(Handler handler) {
    std::lock_guard lock(server_->mutex);
    server_->handler = [handler = std::move(handler)](const Request& r) {
        return std::make_shared<const Response>(handler(r));
    };
}

std::vector<TestUpstream::Request> TestUpstream::received() const {
    std::lock_guard lock(server_->mutex);
    return server_->received;
}

std::size_t TestUpstream::connections() const {
    std::lock_guard lock(server_->mutex);
    return server_->accepted;
}

Settings TestUpstream::settings(const std::filesystem::path& anchors) const {
    ca_.writeAnchors(anchors);
    Settings s = Settings::compiled(anchors);
    s.upstreamPort = port();
    s.upstreamAddress = "127.0.0.1";
    return s;
}

std::vector<std::string> TestUpstream::messagesStream(const std::string& id,
                                                      const std::string& model, int input,
                                                      int output, int deltas) {
    std::vector<std::string> events;
    events.push_back(
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"" + id +
        "\",\"model\":\"" + model + "\",\"usage\":{\"input_tokens\":" + std::to_string(input) +
        ",\"output_tokens\":1}}}\n\n");
    for (int i = 0; i < deltas; ++i) {
        events.push_back(
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
            "\"delta\":{\"type\":\"text_delta\",\"text\":\"piece " +
            std::to_string(i) + "\"}}\n\n");
    }
    events.push_back(
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
        "\"end_turn\"},\"usage\":{\"output_tokens\":" +
        std::to_string(output) + "}}\n\n");
    events.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    return events;
}

}  // namespace quillmeter::test
