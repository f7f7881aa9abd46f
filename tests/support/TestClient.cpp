#include "support/TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace quillmeter::test {

int TestClient::connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

bool TestClient::sendAll(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> TestClient::readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A reset after the answer still ends the stream; a timeout does not.
            if (errno == ECONNRESET) return out;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> TestClient::readExactly(int fd, std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

std::optional<std::string> TestClient::exchange(std::uint16_t port, const std::string& request,
                                                bool halfClose) {
    int fd = connectTo(port);
    if (fd < 0) return std::nullopt;
    if (!sendAll(fd, request)) {
        ::close(fd);
        return std::nullopt;
    }
    if (halfClose) ::shutdown(fd, SHUT_WR);
    auto out = readAll(fd);
    ::close(fd);
    return out;
}

TestClient::TLSResult TestClient::overConnect(std::uint16_t port, const std::string& authority,
                                              const std::string& host, const std::string& trustPEM,
                                              const std::string& request, std::size_t readLimit) {
    TLSResult result;
    int fd = connectTo(port);
    if (fd < 0) {
        result.error = "connect failed";
        return result;
    }
    if (!authority.empty())
        sendAll(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    // The greeting is exactly one header block.
    while (!authority.empty() && result.greeting.find("\r\n\r\n") == std::string::npos) {
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) break;
        result.greeting.push_back(c);
    }
    if (!authority.empty() && result.greeting.rfind("HTTP/1.1 200", 0) != 0) {
        result.error = "no greeting";
        ::close(fd);
        return result;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, trustPEM.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl, alpn, sizeof alpn);
    if (SSL_connect(ssl) != 1) {
        result.error = "TLS handshake failed";
        ERR_clear_error();
    } else if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
        result.error = "TLS write failed";
    } else {
        char buf[65536];
        while (result.response.size() < readLimit) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                int err = SSL_get_error(ssl, n);
                if (err != SSL_ERROR_ZERO_RETURN && err != SSL_ERROR_SYSCALL)
                    result.error = "TLS read failed";
                if (err == SSL_ERROR_SYSCALL && errno == EAGAIN)
                    result.error = "TLS read timed out";
                break;
            }
            result.response.append(buf, static_cast<std::size_t>(n));
        }
        ERR_clear_error();
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return result;
}

}  // namespace quillmeter::test
