#include "net/TLSContext.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/Crypto.h"

namespace quillmeter {
namespace {

// ALPN protocol list in wire format (RFC 7301 section 3.1): length-prefixed names.
constexpr unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kHTTP11, sizeof kHTTP11, in, inlen) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

SSL_CTX* newContext(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // Records are read from the socket as much at a time as has arrived, up to 64 KiB, rather
    // than with two reads (header, then body) per record. A connection drains every record
    // its buffer holds before it waits on the socket again, so nothing read ahead is stranded.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    return ctx;
}

}  // namespace

TLSContext::~TLSContext() {
    if (session_ != nullptr) SSL_SESSION_free(session_);
    SSL_CTX_free(ctx_);
}

int TLSContext::newSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<TLSContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (self == nullptr) return 0;
    std::lock_guard lock(self->mutex_);
    if (self->session_ != nullptr) SSL_SESSION_free(self->session_);
    self->session_ = session;
    return 1;  // the reference is ours now
}

void TLSContext::prepare(SSL* ssl) const {
    if (server_) return;
    SSL_set_tlsext_host_name(ssl, host_.c_str());
    SSL_set1_host(ssl, host_.c_str());
    std::lock_guard lock(mutex_);
    if (session_ != nullptr) SSL_set_session(ssl, session_);
}

Result<std::shared_ptr<TLSContext>> TLSContext::server(X509* certificate, EVP_PKEY* key) {
    SSL_CTX* ctx = newContext(TLS_server_method());
    if (ctx == nullptr) return fail("TLS server: " + Crypto::lastError());
    if (SSL_CTX_use_certificate(ctx, certificate) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        return fail("TLS server identity: " + Crypto::lastError());
    }
    SSL_CTX_set_alpn_select_cb(ctx, selectHTTP11, nullptr);
    return std::shared_ptr<TLSContext>(new TLSContext(ctx, true, ""));
}

Result<std::shared_ptr<TLSContext>> TLSContext::pinnedClient(X509_STORE* store, std::string host) {
    if (store == nullptr) return fail("TLS anchors: no certificate store");
    SSL_CTX* ctx = newContext(TLS_client_method());
    if (ctx == nullptr) {
        X509_STORE_free(store);
        return fail("TLS client: " + Crypto::lastError());
    }
    // A store of our own, so no system root or CA folder takes part.
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_alpn_protos(ctx, kHTTP11, sizeof kHTTP11);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, newSession);
    auto context = std::shared_ptr<TLSContext>(new TLSContext(ctx, false, std::move(host)));
    SSL_CTX_set_app_data(ctx, context.get());
    return context;
}

}  // namespace quillmeter
