#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace quillmeter {

// An OpenSSL context for one side of the system's TLS connections, shared by every connection
// made with it. Both sides speak TLS 1.2 or later, offer and accept only "http/1.1" by ALPN,
// never renegotiate, and take a peer's TCP end without close_notify as an end of stream.
class TLSContext {
  public:
    ~TLSContext();
    TLSContext(const TLSContext&) = delete;
    TLSContext& operator=(const TLSContext&) = delete;

    // A server presenting `certificate` and proving possession of `key`. A client that offers
    // other protocols only by ALPN is served without ALPN, as HTTP/1.1.
    static Result<std::shared_ptr<TLSContext>> server(X509* certificate, EVP_PKEY* key);

    // A client that trusts exactly the certificates of `anchors` and nothing else (never the
    // system's roots or CA folders), and checks that the server's certificate names `host`;
    // `host` is also sent by SNI. Takes ownership of `anchors`.
    static Result<std::shared_ptr<TLSContext>> pinnedClient(X509_STORE* anchors, std::string host);

    SSL_CTX* get() const { return ctx_; }

    // A client context remembers the newest session its server offered, and new connections
    // resume it: a resumed handshake skips the certificate exchange and its signatures, which
    // is most of the time a new connection costs. Verification happened when the session was
    // made, under the same anchors and host. Safe from any thread.
    void prepare(SSL* ssl) const;
    bool isServer() const { return server_; }
    // The name a client context verifies and sends by SNI; empty for a server.
    const std::string& host() const { return host_; }

  private:
    TLSContext(SSL_CTX* ctx, bool server, std::string host)
        : ctx_(ctx), server_(server), host_(std::move(host)) {}
    static int newSession(SSL* ssl, SSL_SESSION* session);

    mutable std::mutex mutex_;
    SSL_SESSION* session_ = nullptr;  // guarded by mutex_

    SSL_CTX* ctx_;
    bool server_;
    std::string host_;
};

}  // namespace quillmeter
