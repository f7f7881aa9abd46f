#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillmeter::test {

// A certificate authority made at test time (P-256, valid from an hour ago for a day), which
// issues server certificates for chosen host names. Tests install it as the only trust anchor
// of what they test, so production names such as api.anthropic.com can be served on loopback
// without any real key. Not thread-safe while issuing; the certificates are plain data after.
class TestCA {
  public:
    // A server certificate and its private key.
    struct Leaf {
        std::string certificateDER;
        std::string certificatePEM;
        std::string keyPEM;  // PKCS#8
    };

    explicit TestCA(const std::string& commonName = "Quillmeter Test Root");
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    const std::string& certificateDER() const { return der_; }
    const std::string& certificatePEM() const { return pem_; }
    // The CA's private key, for tests that issue certificates of other shapes with it.
    EVP_PKEY* key() const { return key_; }

    // A leaf for `hosts` (DNS names, or IP addresses such as "127.0.0.1"), with the server
    // authentication usage, signed by this CA.
    Leaf issue(const std::vector<std::string>& hosts) const;

    // Writes the four anchor files the forwarder loads (gts-root-r1.der ... r4.der) into
    // `dir`: this CA as r1 and three unrelated throwaway roots as r2 to r4. `dir` must exist.
    void writeAnchors(const std::filesystem::path& dir) const;

  private:
    EVP_PKEY* key_ = nullptr;
    X509* certificate_ = nullptr;
    std::string der_;
    std::string pem_;
};

}  // namespace quillmeter::test
