#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/Files.h"
#include "proxy/ProxyIdentity.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

struct Stat {
    ino_t inode = 0;
    mode_t mode = 0;
    bool exists = false;
};

Stat statOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, static_cast<mode_t>(st.st_mode & 07777), true};
}

std::string serialOf(X509* x) {
    const ASN1_INTEGER* n = X509_get0_serialNumber(x);
    return std::string(reinterpret_cast<const char*>(n->data), static_cast<std::size_t>(n->length));
}

std::string publicPointOf(X509* x) {
    return *Crypto::p256PublicPoint(X509_get0_pubkey(x));
}

class ProxyIdentityTest : public testing::Test {
  protected:
    Result<ProxyIdentity> load(ProxyIdentity::Instant now) {
        return ProxyIdentity::load(keys, data, now);
    }
    std::string pemFile() const { return Files::read(ProxyIdentity::file(data)).value(); }

    test::TempDir home;
    KeyStore keys{home / "keys"};
    fs::path data = home / "data";
    const ProxyIdentity::Instant t0 = sys_days{2026y / 12 / 16} + 9h + 500ms;
};

TEST_F(ProxyIdentityTest, FirstLoadMakesKeyCertificateAndPEMFile) {
    auto identity = load(t0);
    ASSERT_TRUE(identity.ok()) << identity.error().description;

    EXPECT_EQ(ProxyIdentity::file(data), data / "claude-proxy.pem");
    EXPECT_EQ(ProxyIdentity::label(),
              "quillmeter proxy for " + std::string(ProxyCertificate::host));
    EXPECT_EQ(pemFile(), ProxyCertificate::pem(identity->certificateDER()));
    EXPECT_EQ(**keys.readItem(ProxyIdentity::label()), identity->certificateDER());

    auto key = keys.loadKey(ProxyIdentity::tag);
    ASSERT_TRUE(key.ok() && key->has_value());
    EXPECT_EQ(publicPointOf(identity->certificate()), *Crypto::p256PublicPoint((*key)->get()));
    EXPECT_EQ(X509_check_private_key(identity->certificate(), identity->key()), 1);
    EXPECT_EQ(identity->notAfter(), floor<seconds>(t0) - 1h + ProxyCertificate::lifetime);
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(identity->certificate()), nullptr), -1);
}

TEST_F(ProxyIdentityTest, PrivateKeyStaysInTheKeyStore) {
    ASSERT_TRUE(load(t0).ok());
    ASSERT_TRUE(load(t0 + 24h).ok());

    auto key = keys.loadKey(ProxyIdentity::tag);
    ASSERT_TRUE(key.ok() && key->has_value());
    BIGNUM* scalar = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param((*key)->get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar), 1);
    std::string secret(32, '\0');
    BN_bn2binpad(scalar, reinterpret_cast<unsigned char*>(secret.data()), 32);
    BN_free(scalar);
    std::string keyPEM = *Crypto::privateKeyPEM((*key)->get());
    std::string keyBody = keyPEM.substr(keyPEM.find('\n') + 1, 64);

    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::string content = Files::read(entry.path()).value();
        EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
        EXPECT_EQ(content.find(keyBody), std::string::npos) << entry.path();
        EXPECT_EQ(content.find("PRIVATE KEY"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(files, 1);

    EXPECT_EQ(statOf(keys.dir()).mode, 0700u);
    for (const auto& entry : fs::directory_iterator(keys.dir())) {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        EXPECT_EQ(statOf(entry.path()).mode, 0600u) << entry.path();
    }
}

TEST_F(ProxyIdentityTest, ValidIdentityIsKeptAndPEMFileWrittenOnlyWhenItDiffers) {
    auto first = load(t0);
    ASSERT_TRUE(first.ok());
    const fs::path file = ProxyIdentity::file(data);
    const std::string expected = pemFile();

    // Matching content: nothing is written (an atomic replacement would change the inode).
    Stat before = statOf(file);
    auto again = load(t0 + 24h);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->certificateDER(), first->certificateDER());
    EXPECT_EQ(statOf(file).inode, before.inode);

    // Deleted: recreated unchanged.
    fs::remove(file);
    ASSERT_TRUE(load(t0 + 48h).ok());
    EXPECT_EQ(pemFile(), expected);

    // Edited: put back.
    ASSERT_TRUE(Files::replace(file, expected + "\n").ok());
    ASSERT_TRUE(load(t0 + 72h).ok());
    EXPECT_EQ(pemFile(), expected);
}

TEST_F(ProxyIdentityTest, CertificateIsRenewedForTheSameKeyWithin60DaysOfExpiry) {
    struct Case {
        seconds left;
        bool renewed;
    };
    for (Case c : {Case{days(61), false}, Case{days(60) + 1s, false}, Case{days(60), true},
                   Case{days(59), true}, Case{-days(3), true}}) {
        test::TempDir scratch;
        KeyStore store(scratch / "keys");
        fs::path dir = scratch / "data";
        auto first = ProxyIdentity::load(store, dir, t0);
        ASSERT_TRUE(first.ok());
        const std::string keyFile = Files::read(store.keyPath(ProxyIdentity::tag)).value();

        ProxyIdentity::Instant later = first->notAfter() - c.left;
        auto second = ProxyIdentity::load(store, dir, later);
        ASSERT_TRUE(second.ok()) << second.error().description;
        SCOPED_TRACE(c.left.count());
        EXPECT_EQ(publicPointOf(second->certificate()), publicPointOf(first->certificate()));
        EXPECT_EQ(Files::read(store.keyPath(ProxyIdentity::tag)).value(), keyFile);
        EXPECT_EQ(Files::read(ProxyIdentity::file(dir)).value(),
                  ProxyCertificate::pem(second->certificateDER()));
        if (c.renewed) {
            EXPECT_NE(serialOf(second->certificate()), serialOf(first->certificate()));
            EXPECT_EQ(second->notAfter(), floor<seconds>(later) - 1h + ProxyCertificate::lifetime);
            EXPECT_EQ(**store.readItem(ProxyIdentity::label()), second->certificateDER());
        } else {
            EXPECT_EQ(second->certificateDER(), first->certificateDER());
        }
    }
}

TEST_F(ProxyIdentityTest, StoredKeyIsReusedWhenTheCertificateIsMissingOrUnusable) {
    auto other = Crypto::generateP256();
    ASSERT_TRUE(other.ok());
    auto foreign = ProxyIdentity::makeCertificate(other->get(), t0);
    ASSERT_TRUE(foreign.ok());

    struct Case {
        const char* what;
        std::optional<std::string> item;
    };
    for (const Case& c : {Case{"no certificate", std::nullopt}, Case{"garbage", "garbage"},
                          Case{"another key's certificate", *foreign}}) {
        test::TempDir scratch;
        KeyStore store(scratch / "keys");
        auto key = store.createKey(ProxyIdentity::tag);
        ASSERT_TRUE(key.ok());
        if (c.item) {
            ASSERT_TRUE(store.writeItem(ProxyIdentity::label(), *c.item).ok());
        }

        auto identity = ProxyIdentity::load(store, scratch / "data", t0);
        ASSERT_TRUE(identity.ok()) << c.what << ": " << identity.error().description;
        EXPECT_EQ(publicPointOf(identity->certificate()), *Crypto::p256PublicPoint(key->get()))
            << c.what;
        EXPECT_EQ(**store.readItem(ProxyIdentity::label()), identity->certificateDER()) << c.what;
    }
}

TEST_F(ProxyIdentityTest, FailuresAreDescribed) {
    {
        // The certificate item cannot be replaced: a directory stands in its place.
        fs::create_directories(keys.itemPath(ProxyIdentity::label()));
        auto identity = load(t0);
        ASSERT_FALSE(identity.ok());
        EXPECT_EQ(identity.error().description.rfind("saving the certificate: ", 0), 0u)
            << identity.error().description;
        fs::remove(keys.itemPath(ProxyIdentity::label()));
    }
    {
        // The PEM file cannot be written: the data directory is a file.
        home.write("data", "not a directory");
        auto identity = load(t0);
        ASSERT_FALSE(identity.ok());
        EXPECT_NE(identity.error().description.find(data.string()), std::string::npos)
            << identity.error().description;
        fs::remove(data);
    }
    {
        // An unreadable key is reported, and never replaced by a new one.
        ASSERT_TRUE(keys.open().ok());
        home.write("keys/" + keys.keyPath(ProxyIdentity::tag).filename().string(), "garbage");
        auto identity = load(t0);
        ASSERT_FALSE(identity.ok());
        EXPECT_EQ(Files::read(keys.keyPath(ProxyIdentity::tag)).value(), "garbage");
    }
}

// An OpenSSL client that trusts only `trusted` and expects `name`, on one end of a socket pair;
// a server with the identity answers on the other.
struct Handshake {
    bool ok = false;
    long verifyResult = 0;
};

Handshake handshake(const ProxyIdentity& identity, const fs::path& trusted, const char* name) {
    // The way a server installs the identity: its certificate and key in an SSL_CTX.
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate(server, identity.certificate()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(server, identity.key()), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(server), 1);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair";
        SSL_CTX_free(server);
        return {};
    }
    std::thread serving([&] {
        SSL* ssl = SSL_new(server);
        SSL_set_fd(ssl, fds[1]);
        if (SSL_accept(ssl) == 1) {
            char byte = 0;
            if (SSL_read(ssl, &byte, 1) == 1) SSL_write(ssl, &byte, 1);
        }
        SSL_free(ssl);
        ERR_clear_error();
        ::close(fds[1]);
    });

    Handshake result;
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    EXPECT_EQ(SSL_CTX_load_verify_locations(client, trusted.c_str(), nullptr), 1);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fds[0]);
    SSL_set_tlsext_host_name(ssl, name);
    SSL_set1_host(ssl, name);
    if (SSL_connect(ssl) == 1) {
        char byte = 'x';
        result.ok = SSL_write(ssl, &byte, 1) == 1 && SSL_read(ssl, &byte, 1) == 1 && byte == 'x';
    }
    result.verifyResult = SSL_get_verify_result(ssl);
    SSL_free(ssl);
    SSL_CTX_free(client);
    ERR_clear_error();
    ::close(fds[0]);
    serving.join();
    SSL_CTX_free(server);
    return result;
}

TEST_F(ProxyIdentityTest, ClientTrustingOnlyThePEMFileAcceptsTheHostAndNothingElse) {
    auto identity = load(ProxyIdentity::Instant(system_clock::now()));
    ASSERT_TRUE(identity.ok()) << identity.error().description;
    const fs::path file = ProxyIdentity::file(data);
    const std::string host(ProxyCertificate::host);

    Handshake good = handshake(*identity, file, host.c_str());
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.verifyResult, X509_V_OK);

    Handshake otherName = handshake(*identity, file, "example.com");
    EXPECT_FALSE(otherName.ok);
    EXPECT_EQ(otherName.verifyResult, X509_V_ERR_HOSTNAME_MISMATCH);

    // A client that trusts another identity's certificate refuses this one.
    test::TempDir scratch;
    auto stranger = ProxyIdentity::load(KeyStore(scratch / "keys"), scratch / "data");
    ASSERT_TRUE(stranger.ok());
    Handshake untrusted = handshake(*identity, ProxyIdentity::file(scratch / "data"), host.c_str());
    EXPECT_FALSE(untrusted.ok);
    EXPECT_NE(untrusted.verifyResult, X509_V_OK);
}

}  // namespace
}  // namespace quillmeter
