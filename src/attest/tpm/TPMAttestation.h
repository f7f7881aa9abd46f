#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/AttestationKeyCertificate.h"
#include "attest/AttestationService.h"
#include "attest/KeyStore.h"
#include "attest/TPMAttestationFormat.h"

namespace quillmeter {

// The device attestation service on a machine with a TPM 2.0: the device key is made inside
// the TPM and never leaves it; the key store keeps only what the TPM hands out, which no
// other TPM can load.
//
// - Parent: the ECC P-256 storage primary of the owner hierarchy (the usual template, unique
//   x and y of 32 zero bytes each), made again when the service first talks to the TPM. The
//   same TPM gives the same parent, so the stored key loads under it after every reboot.
// - Device key: ECC P-256 named with SHA-256, fixedTPM, fixedParent, sensitiveDataOrigin,
//   userWithAuth, noDA and sign, with no fixed scheme (ECDSA with SHA-256 is asked for with
//   each signature). Its marshalled public and private areas are stored under the tag
//   keyTag(identifier), with the handle of its counter.
// - Counter: an NV counter of its own (owner-defined index, orderly: the TPM writes its NV
//   only now and then, and after a crash the counter comes back ahead of where it was, never
//   behind). Each assertion increments it and uses the new value; a value above 2^32 - 1 is
//   refused, never wrapped.
// - Key identifier: standard base64 of the SHA-256 of the uncompressed public point, as for
//   the software key.
// - Attestation object: {"fmt": "tpm", "attStmt": {"alg": -7, "sig", "ver": "2.0",
//   "pubArea", "certInfo"}, "authData"}, the shape of WebAuthn's "tpm" format: the TPM
//   certifies the device key (TPM2_Certify) with the attestation key, a restricted ECDSA
//   signing primary of the endorsement hierarchy, over SHA-256(authData ‖ clientDataHash).
//   authData is SHA-256(app identifier), flags 0x41, a zero counter, a zero authenticator id,
//   the credential id (SHA-256 of the point) behind its length, and the COSE EC2 key. Until a
//   publishing server has vouched for the attestation key there is no certificate chain
//   ("x5c"): the object says what the TPM says of the key, not yet which TPM it is.
//
// Calls are serialised by a mutex. The objects the service loads stay loaded between calls
// (the parent and the device key) and are flushed when the service goes, when a call fails,
// and before it returns from a call that loaded anything else. A failed call drops the
// connection, so the next one starts afresh (after a reboot of the TPM, for one).
class TPMAttestation final : public AttestationService {
  public:
    // The kernel's resource manager: the device programs use.
    static constexpr const char* kDeviceTCTI = "device:/dev/tpmrm0";
    static constexpr const char* kFormat = TPMAttestationFormat::kFormat;

    // `tcti` names the TPM as the TSS's TCTI loader reads it ("device:/dev/tpmrm0",
    // "swtpm:path=/run/tpm.sock", ...). Touches neither the TPM nor the store.
    TPMAttestation(KeyStore store, std::string appIdentifier, std::string tcti = kDeviceTCTI);
    ~TPMAttestation() override;
    TPMAttestation(const TPMAttestation&) = delete;
    TPMAttestation& operator=(const TPMAttestation&) = delete;

    // The failure that means the device needs a new key: the TPM no longer holds this one
    // (TPM2_Clear changed the owner's seed and removed the counter). Other failures, such as
    // a TPM out of reach, say nothing about the key.
    enum class Failure { keyGone };

    // Loads the key `keyId` and finds its counter, to see that the TPM still holds them;
    // fails with Failure::keyGone when it does not.
    Result<void> loadKey(std::string_view keyId);

    // Why the TPM that `tcti` names cannot hold the device key, in words for the user ("no
    // access to /dev/tpmrm0: add yourself to the group tss"); none when it answers.
    static std::optional<std::string> unusable(const std::string& tcti);

    // Keeps the TSS from printing on the user's terminal. Call once at start, before other
    // threads run (it sets an environment variable the TSS reads).
    static void quietLibrary();

    bool isSupported() override;
    Result<std::string> generateKey() override;
    Result<std::string> attestKey(std::string_view keyId, std::string_view clientDataHash) override;
    Result<std::string> generateAssertion(std::string_view keyId,
                                          std::string_view clientDataHash) override;
    // Increments the key's NV counter until it stands at `atLeast`; fails when that would take
    // more than kMaxRaise increments (the counter never goes back on its own, so a gap that
    // large means the files belong to another key or counter).
    Result<bool> raiseCounter(std::string_view keyId, std::uint32_t atLeast) override;

    static constexpr std::uint32_t kMaxRaise = 4096;

    // The assertion counter for an NV counter value: refused above 2^32 - 1.
    static Result<std::uint32_t> assertionCounter(std::uint64_t value);

    static std::string keyTag(std::string_view keyId);

    // The attestation key's P-256 point and what the TPM says of itself, for the party that
    // vouches for the key.
    struct AttestationKey {
        std::string point;
        AttestationKeyCertificate::TPM tpm;
        std::string publicArea;  // its marshalled TPMT_PUBLIC, whose digest names it
    };
    Result<AttestationKey> attestationKey();

    // The NV index of the TPM maker's certificate of the RSA 2048 endorsement key.
    static constexpr std::uint32_t kEndorsementCertificateIndex = 0x01C00002;
    // The DER certificate of the TPM's endorsement key, as its maker stored it in the TPM.
    Result<std::string> endorsementCertificate();
    // TPM2_ActivateCredential: the secret of a credential made for the attestation key's name
    // and the endorsement key, which the TPM releases only when both are its own. The
    // endorsement key (the TCG's RSA 2048 template) is authorised with a policy session of
    // PolicySecret(endorsement hierarchy).
    Result<std::string> activateCredential(std::string_view credentialBlob,
                                           std::string_view encryptedSecret);

  private:
    class Chip;
    struct StoredKey;

    Result<StoredKey> stored(std::string_view keyId);
    // Runs `step` on the connected chip; a failure drops the connection (flushing what it
    // loaded) so the next call starts afresh.
    template <typename Step>
    auto withChip(Step step) -> decltype(step(std::declval<Chip&>()));
    // Takes the lock, checks the client data hash and runs `step(chip, handle, key, hash)` on
    // the chip with the stored key `keyId` loaded.
    template <typename Step>
    Result<std::string> withKey(std::string_view keyId, std::string_view clientDataHash, Step step);

    KeyStore store_;
    std::string appIdHash_;
    std::string appIdentifier_;
    std::string tcti_;
    std::mutex mutex_;
    std::unique_ptr<Chip> chip_;
};

}  // namespace quillmeter
