#pragma once

#include <openssl/types.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace quillmeter {

// The four root certificates that upstream servers must chain to: GTS Root R1 to R4, shipped
// as DER files in the bundle's resources. They are the only trust anchors of the forwarder
// and of the proxy's upstream connections; the system's roots and CA folders never count.
// Immutable once loaded, so one value is shared by every thread.
class Anchors {
  public:
    static constexpr std::array<const char*, 4> fileNames{"gts-root-r1.der", "gts-root-r2.der",
                                                          "gts-root-r3.der", "gts-root-r4.der"};

    // Reads the four files from `resources`. A missing, unreadable or non-certificate file is
    // an installation error: "<file name>: <reason>".
    static Result<std::shared_ptr<const Anchors>> load(const std::filesystem::path& resources);

    // As `load`, but each directory is read once per process and its anchors shared after
    // that; safe to call from any thread. Failures are not remembered.
    static Result<std::shared_ptr<const Anchors>> shared(const std::filesystem::path& resources);

    ~Anchors();
    Anchors(const Anchors&) = delete;
    Anchors& operator=(const Anchors&) = delete;

    // A new certificate store holding exactly the four anchors, owned by the caller (hand it
    // to SSL_CTX_set_cert_store, which takes ownership). Null only when out of memory.
    X509_STORE* newStore() const;

    // The certificates, owned by this object.
    const std::vector<X509*>& certificates() const { return certificates_; }

  private:
    Anchors() = default;
    std::vector<X509*> certificates_;
};

}  // namespace quillmeter
