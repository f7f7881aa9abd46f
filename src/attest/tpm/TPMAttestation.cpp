#include "attest/tpm/TPMAttestation.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "attest/AssertionFormat.h"
#include "attest/BigEndian.h"
#include "attest/TPMAttestationFormat.h"
#include "platform/Crypto.h"
#include "platform/OpenSSLPointers.h"

namespace quillmeter {
namespace {

// Owner-defined NV indices (0x01000000-0x013FFFFF); the counter takes the first free one of
// these, so that another program's index at the first one does not stop it.
constexpr TPM2_HANDLE kCounterBase = 0x0100514D;
constexpr int kCounterTries = 16;

// The stored key: this header, the counter's index, then the marshalled TPM2B_PUBLIC and
// TPM2B_PRIVATE.
constexpr std::string_view kStoredHeader = "quillmeter-tpm-key-1\n";

Error tpmError(const std::string& what, TSS2_RC rc) {
    return fail("TPM: " + what + ": " + Tss2_RC_Decode(rc));
}

// The TPM's own format-1 response code, without the number of the handle or parameter it
// names; 0 for any other code.
TSS2_RC baseCode(TSS2_RC rc) {
    if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER) return 0;
    if ((rc & TPM2_RC_FMT1) == 0) return rc & 0xFFF;
    return rc & (TPM2_RC_FMT1 | 0x3F);
}

// An ECC P-256 key named by SHA-256 that the TPM made itself, kept in this TPM under this
// parent, usable without a dictionary-attack lockout, with `attributes` besides; no
// symmetric algorithm, signing scheme or key derivation unless the caller sets one.
TPM2B_PUBLIC p256Template(TPMA_OBJECT attributes) {
    TPM2B_PUBLIC t{};
    t.publicArea.type = TPM2_ALG_ECC;
    t.publicArea.nameAlg = TPM2_ALG_SHA256;
    t.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                    TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                    TPMA_OBJECT_NODA | attributes;
    auto& ecc = t.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    return t;
}

// The TCG's storage primary template for ECC P-256, with the unique field of 32 zero bytes
// per coordinate, so that every TPM program that follows the guidance makes the same parent.
TPM2B_PUBLIC parentTemplate() {
    TPM2B_PUBLIC t = p256Template(TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT);
    auto& ecc = t.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    t.publicArea.unique.ecc.x.size = 32;
    t.publicArea.unique.ecc.y.size = 32;
    return t;
}

// The device key: signs with whatever scheme each TPM2_Sign names, and nothing else.
TPM2B_PUBLIC deviceKeyTemplate() {
    return p256Template(TPMA_OBJECT_SIGN_ENCRYPT);
}

// The attestation key: a restricted ECDSA signer of the endorsement hierarchy, whose
// attestations carry the true reset count and firmware version, and which a TPM2_Clear
// leaves as it was.
TPM2B_PUBLIC attestationKeyTemplate() {
    TPM2B_PUBLIC t = p256Template(TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_SIGN_ENCRYPT);
    auto& ecc = t.publicArea.parameters.eccDetail;
    ecc.scheme.scheme = TPM2_ALG_ECDSA;
    ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    return t;
}

// The TCG's endorsement key template for RSA 2048 (template L-1 of the EK credential
// profile): the key the maker's certificate names, authorised by PolicySecret(endorsement).
TPM2B_PUBLIC endorsementKeyTemplate() {
    static constexpr std::uint8_t kPolicy[32] = {0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8,
                                                 0x1A, 0x90, 0xCC, 0x8D, 0x46, 0xA5, 0xD7, 0x24,
                                                 0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52, 0x0B, 0x64,
                                                 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA};
    TPM2B_PUBLIC t{};
    t.publicArea.type = TPM2_ALG_RSA;
    t.publicArea.nameAlg = TPM2_ALG_SHA256;
    t.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                    TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_ADMINWITHPOLICY |
                                    TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    t.publicArea.authPolicy.size = sizeof kPolicy;
    std::memcpy(t.publicArea.authPolicy.buffer, kPolicy, sizeof kPolicy);
    auto& rsa = t.publicArea.parameters.rsaDetail;
    rsa.symmetric.algorithm = TPM2_ALG_AES;
    rsa.symmetric.keyBits.aes = 128;
    rsa.symmetric.mode.aes = TPM2_ALG_CFB;
    rsa.scheme.scheme = TPM2_ALG_NULL;
    rsa.keyBits = 2048;
    rsa.exponent = 0;
    t.publicArea.unique.rsa.size = 256;
    return t;
}

std::string bytesOf(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

std::optional<std::string> pointOf(const TPMT_PUBLIC& area) {
    const auto& x = area.unique.ecc.x;
    const auto& y = area.unique.ecc.y;
    if (area.type != TPM2_ALG_ECC || x.size != 32 || y.size != 32) return std::nullopt;
    return "\x04" + bytesOf(x.buffer, 32) + bytesOf(y.buffer, 32);
}

// The DER ECDSA-Sig-Value of a TPM's ECDSA signature.
Result<std::string> derSignature(const TPMT_SIGNATURE& signature) {
    if (signature.sigAlg != TPM2_ALG_ECDSA) return fail("TPM: the signature is not ECDSA");
    const auto& ecdsa = signature.signature.ecdsa;
    ECDSASigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(ecdsa.signatureR.buffer, ecdsa.signatureR.size, nullptr);
    BIGNUM* s = BN_bin2bn(ecdsa.signatureS.buffer, ecdsa.signatureS.size, nullptr);
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ERR_clear_error();
        return fail("TPM: the signature does not encode");
    }
    int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0) return fail("TPM: the signature does not encode");
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_ECDSA_SIG(sig.get(), &p);
    return der;
}

Result<std::string> checkedHash(std::string_view clientDataHash) {
    if (clientDataHash.size() != 32) return fail("client data hash is not 32 bytes");
    return std::string(clientDataHash);
}

}  // namespace

// What the key store holds of a key.
struct TPMAttestation::StoredKey {
    TPM2_HANDLE counterIndex = 0;
    TPM2B_PUBLIC publicArea{};
    TPM2B_PRIVATE privateArea{};
    std::string point;
};

// One connection to the TPM and the objects loaded through it.
class TPMAttestation::Chip {
  public:
    static Result<std::unique_ptr<Chip>> connect(const std::string& tcti) {
        auto chip = std::unique_ptr<Chip>(new Chip());
        TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti.c_str(), &chip->tcti_);
        if (rc != TSS2_RC_SUCCESS) return tpmError("cannot reach " + tcti, rc);
        rc = Esys_Initialize(&chip->esys_, chip->tcti_, nullptr);
        if (rc != TSS2_RC_SUCCESS) return tpmError("cannot reach " + tcti, rc);
        return chip;
    }

    ~Chip() {
        if (esys_ != nullptr) {
            for (auto& [id, handle] : keys_) flush(handle);
            flush(parent_);
            Esys_Finalize(&esys_);
        }
        if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
    }

    ESYS_CONTEXT* esys() { return esys_; }

    // Flushes the parent and the keys kept loaded, for a command that needs more object slots
    // than a TPM has beside them (a TPM may have as few as three); they load again when next
    // needed.
    void flushKept() {
        for (auto& [id, handle] : keys_) flush(handle);
        keys_.clear();
        flush(parent_);
    }

    void flush(ESYS_TR& handle) {
        if (handle != ESYS_TR_NONE) (void)Esys_FlushContext(esys_, handle);
        handle = ESYS_TR_NONE;
    }

    // A primary of `hierarchy`; the caller flushes it (the parent is kept and flushed here).
    Result<ESYS_TR> primary(ESYS_TR hierarchy, const TPM2B_PUBLIC& tmpl) {
        TPM2B_SENSITIVE_CREATE sensitive{};
        TPM2B_DATA outside{};
        TPML_PCR_SELECTION pcrs{};
        ESYS_TR handle = ESYS_TR_NONE;
        TSS2_RC rc = Esys_CreatePrimary(esys_, hierarchy, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                        ESYS_TR_NONE, &sensitive, &tmpl, &outside, &pcrs, &handle,
                                        nullptr, nullptr, nullptr, nullptr);
        if (rc != TSS2_RC_SUCCESS) return tpmError("making a primary key", rc);
        return handle;
    }

    Result<ESYS_TR> parent() {
        if (parent_ != ESYS_TR_NONE) return parent_;
        auto made = primary(ESYS_TR_RH_OWNER, parentTemplate());
        if (!made) return made.error();
        parent_ = *made;
        return parent_;
    }

    Result<ESYS_TR> key(std::string_view keyId, const StoredKey& stored) {
        if (auto it = keys_.find(keyId); it != keys_.end()) return it->second;
        auto parentHandle = parent();
        if (!parentHandle) return parentHandle.error();
        ESYS_TR handle = ESYS_TR_NONE;
        TSS2_RC rc = Esys_Load(esys_, *parentHandle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                               &stored.privateArea, &stored.publicArea, &handle);
        if (baseCode(rc) == TPM2_RC_INTEGRITY) {
            // The parent is not the one the key was made under: the owner's seed changed.
            return fail(Failure::keyGone,
                        "TPM: this device's key is gone from the TPM (the TPM was cleared); the "
                        "device needs a new key");
        }
        if (rc != TSS2_RC_SUCCESS) return tpmError("loading the device key", rc);
        keys_.emplace(std::string(keyId), handle);
        return handle;
    }

    Result<ESYS_TR> counter(TPM2_HANDLE index) {
        ESYS_TR handle = ESYS_TR_NONE;
        TSS2_RC rc =
            Esys_TR_FromTPMPublic(esys_, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &handle);
        if (baseCode(rc) == TPM2_RC_HANDLE) {
            return fail(Failure::keyGone,
                        "TPM: this device's counter is gone from the TPM (the TPM was cleared); "
                        "the device needs a new key");
        }
        if (rc != TSS2_RC_SUCCESS) return tpmError("finding the counter", rc);
        return handle;
    }

    // Increments the counter and reads its new value.
    Result<std::uint64_t> increment(TPM2_HANDLE index) {
        auto handle = counter(index);
        if (!handle) return handle.error();
        struct Close {
            ESYS_CONTEXT* esys;
            ESYS_TR handle;
            ~Close() { (void)Esys_TR_Close(esys, &handle); }
        } close{esys_, *handle};
        TSS2_RC rc = Esys_NV_Increment(esys_, *handle, *handle, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                       ESYS_TR_NONE);
        if (rc != TSS2_RC_SUCCESS) return tpmError("incrementing the counter", rc);
        TPM2B_MAX_NV_BUFFER* data = nullptr;
        rc = Esys_NV_Read(esys_, *handle, *handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, 8,
                          0, &data);
        if (rc != TSS2_RC_SUCCESS) return tpmError("reading the counter", rc);
        std::uint64_t value = 0;
        bool whole = data->size == 8;
        for (int i = 0; whole && i < 8; ++i) value = (value << 8) | data->buffer[i];
        Esys_Free(data);
        if (!whole) return fail("TPM: the counter is not 8 bytes");
        return value;
    }

    // A new counter at the first free index from kCounterBase, incremented once so that it
    // reads.
    Result<TPM2_HANDLE> defineCounter() {
        TPM2B_AUTH auth{};
        for (int i = 0; i < kCounterTries; ++i) {
            TPM2B_NV_PUBLIC info{};
            info.nvPublic.nvIndex = kCounterBase + static_cast<TPM2_HANDLE>(i);
            info.nvPublic.nameAlg = TPM2_ALG_SHA256;
            info.nvPublic.attributes = (TPM2_NT_COUNTER << TPMA_NV_TPM2_NT_SHIFT) |
                                       TPMA_NV_AUTHWRITE | TPMA_NV_AUTHREAD | TPMA_NV_NO_DA |
                                       TPMA_NV_ORDERLY;
            info.nvPublic.dataSize = 8;
            ESYS_TR handle = ESYS_TR_NONE;
            TSS2_RC rc = Esys_NV_DefineSpace(esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD,
                                             ESYS_TR_NONE, ESYS_TR_NONE, &auth, &info, &handle);
            if (baseCode(rc) == TPM2_RC_NV_DEFINED) continue;
            if (rc != TSS2_RC_SUCCESS) return tpmError("defining the counter", rc);
            (void)Esys_TR_Close(esys_, &handle);
            auto first = increment(info.nvPublic.nvIndex);
            if (!first) return first.error();
            return info.nvPublic.nvIndex;
        }
        return fail("TPM: no free NV index for the counter");
    }

  private:
    Chip() = default;

    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* esys_ = nullptr;
    ESYS_TR parent_ = ESYS_TR_NONE;
    std::map<std::string, ESYS_TR, std::less<>> keys_;
};

TPMAttestation::TPMAttestation(KeyStore store, std::string appIdentifier, std::string tcti)
    : store_(std::move(store)),
      appIdHash_(Crypto::sha256Bytes(appIdentifier)),
      appIdentifier_(std::move(appIdentifier)),
      tcti_(std::move(tcti)) {}

TPMAttestation::~TPMAttestation() = default;

void TPMAttestation::quietLibrary() {
    ::setenv("TSS2_LOG", "all+NONE", 0);
}

std::string TPMAttestation::keyTag(std::string_view keyId) {
    return "quillmeter.tpm-key." + std::string(keyId);
}

std::optional<std::string> TPMAttestation::unusable(const std::string& tcti) {
    // The device TCTI: say what is wrong with the device node in the user's terms.
    if (tcti.rfind("device:", 0) == 0) {
        const std::string path = tcti.substr(7);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
            if (::access(path.c_str(), R_OK | W_OK) != 0) {
                if (errno == EACCES) {
                    return "no access to " + path + ": add yourself to the group tss";
                }
                return "no access to " + path + ": " + std::strerror(errno);
            }
        } else {
            return "no TPM (" + path + " does not exist)";
        }
    }
    auto chip = Chip::connect(tcti);
    if (!chip) return chip.error().description;
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    TSS2_RC rc = Esys_GetCapability((*chip)->esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                    TPM2_CAP_TPM_PROPERTIES, TPM2_PT_MANUFACTURER, 1, &more, &data);
    Esys_Free(data);
    if (rc != TSS2_RC_SUCCESS) return tpmError("the TPM does not answer", rc).description;
    return std::nullopt;
}

template <typename Step>
auto TPMAttestation::withChip(Step step) -> decltype(step(std::declval<Chip&>())) {
    if (!chip_) {
        auto chip = Chip::connect(tcti_);
        if (!chip) return chip.error();
        chip_ = std::move(*chip);
    }
    auto outcome = step(*chip_);
    if (!outcome) chip_.reset();
    return outcome;
}

template <typename Step>
Result<std::string> TPMAttestation::withKey(std::string_view keyId, std::string_view clientDataHash,
                                            Step step) {
    std::lock_guard lock(mutex_);
    auto hash = checkedHash(clientDataHash);
    if (!hash) return hash.error();
    auto key = stored(keyId);
    if (!key) return key.error();
    return withChip([&](Chip& chip) -> Result<std::string> {
        auto handle = chip.key(keyId, *key);
        if (!handle) return handle.error();
        return step(chip, *handle, *key, *hash);
    });
}

bool TPMAttestation::isSupported() {
    std::lock_guard lock(mutex_);
    if (!store_.open()) return false;
    return static_cast<bool>(withChip([](Chip&) -> Result<void> { return {}; }));
}

Result<TPMAttestation::StoredKey> TPMAttestation::stored(std::string_view keyId) {
    auto item = store_.readItem(keyTag(keyId));
    if (!item) return item.error();
    if (!*item) return fail("attestation: no key for this identifier");
    const std::string& bytes = **item;
    StoredKey key;
    std::size_t offset = kStoredHeader.size() + 4;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (bytes.size() < offset || bytes.compare(0, kStoredHeader.size(), kStoredHeader) != 0 ||
        Tss2_MU_TPM2B_PUBLIC_Unmarshal(data, bytes.size(), &offset, &key.publicArea) !=
            TSS2_RC_SUCCESS ||
        Tss2_MU_TPM2B_PRIVATE_Unmarshal(data, bytes.size(), &offset, &key.privateArea) !=
            TSS2_RC_SUCCESS ||
        offset != bytes.size()) {
        return fail("attestation: " + store_.itemPath(keyTag(keyId)).string() +
                    ": holds no TPM key");
    }
    for (std::size_t i = 0; i < 4; ++i) {
        key.counterIndex = (key.counterIndex << 8) | data[kStoredHeader.size() + i];
    }
    auto point = pointOf(key.publicArea.publicArea);
    if (!point) return fail("attestation: the stored TPM key is not ECC P-256");
    key.point = std::move(*point);
    return key;
}

Result<void> TPMAttestation::loadKey(std::string_view keyId) {
    std::lock_guard lock(mutex_);
    auto key = stored(keyId);
    if (!key) return key.error();
    return withChip([&](Chip& chip) -> Result<void> {
        auto handle = chip.key(keyId, *key);
        if (!handle) return handle.error();
        auto counter = chip.counter(key->counterIndex);
        if (!counter) return counter.error();
        (void)Esys_TR_Close(chip.esys(), &*counter);
        return {};
    });
}

Result<std::string> TPMAttestation::generateKey() {
    std::lock_guard lock(mutex_);
    return withChip([&](Chip& chip) -> Result<std::string> {
        auto parent = chip.parent();
        if (!parent) return parent.error();
        TPM2B_SENSITIVE_CREATE sensitive{};
        TPM2B_PUBLIC tmpl = deviceKeyTemplate();
        TPM2B_DATA outside{};
        TPML_PCR_SELECTION pcrs{};
        TPM2B_PRIVATE* outPrivate = nullptr;
        TPM2B_PUBLIC* outPublic = nullptr;
        TSS2_RC rc = Esys_Create(chip.esys(), *parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                 &sensitive, &tmpl, &outside, &pcrs, &outPrivate, &outPublic,
                                 nullptr, nullptr, nullptr);
        if (rc != TSS2_RC_SUCCESS) return tpmError("making the device key", rc);
        StoredKey key;
        key.publicArea = *outPublic;
        key.privateArea = *outPrivate;
        Esys_Free(outPublic);
        Esys_Free(outPrivate);
        auto point = pointOf(key.publicArea.publicArea);
        if (!point) return fail("TPM: the new key is not ECC P-256");
        auto counter = chip.defineCounter();
        if (!counter) return counter.error();

        std::string bytes(kStoredHeader);
        appendBigEndian(bytes, *counter, 4);
        std::uint8_t buffer[sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE)];
        std::size_t offset = 0;
        if (Tss2_MU_TPM2B_PUBLIC_Marshal(&key.publicArea, buffer, sizeof buffer, &offset) !=
                TSS2_RC_SUCCESS ||
            Tss2_MU_TPM2B_PRIVATE_Marshal(&key.privateArea, buffer, sizeof buffer, &offset) !=
                TSS2_RC_SUCCESS) {
            return fail("TPM: the new key does not marshal");
        }
        bytes += bytesOf(buffer, offset);
        std::string keyId = Crypto::base64(Crypto::sha256Bytes(*point));
        auto saved = store_.writeItem(keyTag(keyId), bytes);
        if (!saved) return saved.error();
        return keyId;
    });
}

Result<std::string> TPMAttestation::attestKey(std::string_view keyId,
                                              std::string_view clientDataHash) {
    return withKey(
        keyId, clientDataHash,
        [&](Chip& chip, ESYS_TR handle, const StoredKey& key,
            const std::string& hash) -> Result<std::string> {
            std::string authData =
                TPMAttestationFormat::authenticatorData(appIdentifier_, key.point);

            auto attestationKey = chip.primary(ESYS_TR_RH_ENDORSEMENT, attestationKeyTemplate());
            if (!attestationKey) return attestationKey.error();
            ESYS_TR ak = *attestationKey;
            TPM2B_DATA qualifying{};
            std::string nonce = Crypto::sha256Bytes(authData + hash);
            qualifying.size = static_cast<UINT16>(nonce.size());
            std::memcpy(qualifying.buffer, nonce.data(), nonce.size());
            TPMT_SIG_SCHEME scheme{};
            scheme.scheme = TPM2_ALG_NULL;  // the attestation key's own: ECDSA with SHA-256
            TPM2B_ATTEST* certifyInfo = nullptr;
            TPMT_SIGNATURE* signature = nullptr;
            TSS2_RC rc = Esys_Certify(chip.esys(), handle, ak, ESYS_TR_PASSWORD, ESYS_TR_PASSWORD,
                                      ESYS_TR_NONE, &qualifying, &scheme, &certifyInfo, &signature);
            chip.flush(ak);
            if (rc != TSS2_RC_SUCCESS) return tpmError("certifying the device key", rc);
            std::string certInfo = bytesOf(certifyInfo->attestationData, certifyInfo->size);
            auto sig = derSignature(*signature);
            Esys_Free(certifyInfo);
            Esys_Free(signature);
            if (!sig) return sig.error();

            std::uint8_t buffer[sizeof(TPMT_PUBLIC)];
            std::size_t offset = 0;
            if (Tss2_MU_TPMT_PUBLIC_Marshal(&key.publicArea.publicArea, buffer, sizeof buffer,
                                            &offset) != TSS2_RC_SUCCESS) {
                return fail("TPM: the key's public area does not marshal");
            }

            return TPMAttestationFormat::attestationObject(authData, bytesOf(buffer, offset),
                                                           certInfo, *sig);
        });
}

Result<TPMAttestation::AttestationKey> TPMAttestation::attestationKey() {
    std::lock_guard lock(mutex_);
    return withChip([&](Chip& chip) -> Result<AttestationKey> {
        TPM2B_SENSITIVE_CREATE sensitive{};
        TPM2B_PUBLIC tmpl = attestationKeyTemplate();
        TPM2B_DATA outside{};
        TPML_PCR_SELECTION pcrs{};
        ESYS_TR handle = ESYS_TR_NONE;
        TPM2B_PUBLIC* outPublic = nullptr;
        TSS2_RC rc = Esys_CreatePrimary(chip.esys(), ESYS_TR_RH_ENDORSEMENT, ESYS_TR_PASSWORD,
                                        ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl, &outside,
                                        &pcrs, &handle, &outPublic, nullptr, nullptr, nullptr);
        if (rc != TSS2_RC_SUCCESS) return tpmError("making the attestation key", rc);
        chip.flush(handle);
        auto point = pointOf(outPublic->publicArea);
        std::uint8_t area[sizeof(TPMT_PUBLIC)];
        std::size_t areaSize = 0;
        rc = Tss2_MU_TPMT_PUBLIC_Marshal(&outPublic->publicArea, area, sizeof area, &areaSize);
        Esys_Free(outPublic);
        if (!point) return fail("TPM: the attestation key is not ECC P-256");
        if (rc != TSS2_RC_SUCCESS) return fail("TPM: the attestation key does not marshal");

        TPMI_YES_NO more = TPM2_NO;
        TPMS_CAPABILITY_DATA* data = nullptr;
        rc = Esys_GetCapability(chip.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                TPM2_CAP_TPM_PROPERTIES, TPM2_PT_MANUFACTURER, 32, &more, &data);
        if (rc != TSS2_RC_SUCCESS) return tpmError("reading the TPM's properties", rc);
        std::uint32_t manufacturer = 0;
        std::uint32_t firmware = 0;
        std::string model;
        const auto& properties = data->data.tpmProperties;
        for (std::uint32_t i = 0; i < properties.count; ++i) {
            const auto& p = properties.tpmProperty[i];
            if (p.property == TPM2_PT_MANUFACTURER) manufacturer = p.value;
            if (p.property == TPM2_PT_FIRMWARE_VERSION_1) firmware = p.value;
            if (p.property >= TPM2_PT_VENDOR_STRING_1 && p.property <= TPM2_PT_VENDOR_STRING_4) {
                for (int shift = 24; shift >= 0; shift -= 8) {
                    char c = static_cast<char>((p.value >> shift) & 0xff);
                    if (c >= 0x20 && c < 0x7f) model.push_back(c);
                }
            }
        }
        Esys_Free(data);
        auto hex8 = [](std::uint32_t value) {
            static const char digits[] = "0123456789ABCDEF";
            std::string out = "id:";
            for (int shift = 28; shift >= 0; shift -= 4)
                out.push_back(digits[(value >> shift) & 15]);
            return out;
        };
        return AttestationKey{
            std::move(*point),
            {hex8(manufacturer), model.empty() ? "unknown" : model, hex8(firmware)},
            bytesOf(area, areaSize)};
    });
}

Result<std::string> TPMAttestation::endorsementCertificate() {
    std::lock_guard lock(mutex_);
    return withChip([&](Chip& chip) -> Result<std::string> {
        ESYS_TR index = ESYS_TR_NONE;
        TSS2_RC rc = Esys_TR_FromTPMPublic(chip.esys(), kEndorsementCertificateIndex, ESYS_TR_NONE,
                                           ESYS_TR_NONE, ESYS_TR_NONE, &index);
        if (baseCode(rc) == TPM2_RC_HANDLE) {
            return fail("TPM: its maker stored no endorsement key certificate in it");
        }
        if (rc != TSS2_RC_SUCCESS) return tpmError("finding the endorsement certificate", rc);
        struct Close {
            ESYS_CONTEXT* esys;
            ESYS_TR handle;
            ~Close() { (void)Esys_TR_Close(esys, &handle); }
        } close{chip.esys(), index};
        TPM2B_NV_PUBLIC* info = nullptr;
        rc = Esys_NV_ReadPublic(chip.esys(), index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &info,
                                nullptr);
        if (rc != TSS2_RC_SUCCESS) return tpmError("reading the endorsement certificate", rc);
        const std::uint16_t size = info->nvPublic.dataSize;
        const bool ownerRead = (info->nvPublic.attributes & TPMA_NV_OWNERREAD) != 0 &&
                               (info->nvPublic.attributes & TPMA_NV_AUTHREAD) == 0;
        Esys_Free(info);
        // Read in pieces no TPM refuses (the smallest NV buffer the profiles allow is 512).
        std::string der;
        while (der.size() < size) {
            const auto piece = static_cast<UINT16>(std::min<std::size_t>(512, size - der.size()));
            TPM2B_MAX_NV_BUFFER* data = nullptr;
            rc = Esys_NV_Read(chip.esys(), ownerRead ? ESYS_TR_RH_OWNER : index, index,
                              ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, piece,
                              static_cast<UINT16>(der.size()), &data);
            if (rc != TSS2_RC_SUCCESS) return tpmError("reading the endorsement certificate", rc);
            der += bytesOf(data->buffer, data->size);
            const bool empty = data->size == 0;
            Esys_Free(data);
            if (empty) break;
        }
        // The index may be larger than the certificate: keep the DER SEQUENCE alone.
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert == nullptr) {
            ERR_clear_error();
            return fail("TPM: the endorsement key certificate does not parse");
        }
        X509_free(cert);
        der.resize(
            static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(der.data())));
        return der;
    });
}

Result<std::string> TPMAttestation::activateCredential(std::string_view credentialBlob,
                                                       std::string_view encryptedSecret) {
    TPM2B_ID_OBJECT blob{};
    TPM2B_ENCRYPTED_SECRET secret{};
    if (credentialBlob.size() > sizeof blob.credential ||
        encryptedSecret.size() > sizeof secret.secret) {
        return fail("TPM: the credential is too large");
    }
    blob.size = static_cast<UINT16>(credentialBlob.size());
    std::memcpy(blob.credential, credentialBlob.data(), credentialBlob.size());
    secret.size = static_cast<UINT16>(encryptedSecret.size());
    std::memcpy(secret.secret, encryptedSecret.data(), encryptedSecret.size());
    std::lock_guard lock(mutex_);
    return withChip([&](Chip& chip) -> Result<std::string> {
        chip.flushKept();
        auto attestationKey = chip.primary(ESYS_TR_RH_ENDORSEMENT, attestationKeyTemplate());
        if (!attestationKey) return attestationKey.error();
        ESYS_TR ak = *attestationKey;
        auto endorsementKey = chip.primary(ESYS_TR_RH_ENDORSEMENT, endorsementKeyTemplate());
        if (!endorsementKey) {
            chip.flush(ak);
            return endorsementKey.error();
        }
        ESYS_TR ek = *endorsementKey;
        ESYS_TR session = ESYS_TR_NONE;
        TPMT_SYM_DEF symmetric{};
        symmetric.algorithm = TPM2_ALG_NULL;
        TSS2_RC rc = Esys_StartAuthSession(chip.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                           ESYS_TR_NONE, ESYS_TR_NONE, nullptr, TPM2_SE_POLICY,
                                           &symmetric, TPM2_ALG_SHA256, &session);
        TPM2B_DIGEST* released = nullptr;
        if (rc == TSS2_RC_SUCCESS) {
            rc = Esys_PolicySecret(chip.esys(), ESYS_TR_RH_ENDORSEMENT, session, ESYS_TR_PASSWORD,
                                   ESYS_TR_NONE, ESYS_TR_NONE, nullptr, nullptr, nullptr, 0,
                                   nullptr, nullptr);
        }
        if (rc == TSS2_RC_SUCCESS) {
            rc = Esys_ActivateCredential(chip.esys(), ak, ek, ESYS_TR_PASSWORD, session,
                                         ESYS_TR_NONE, &blob, &secret, &released);
        }
        chip.flush(session);
        chip.flush(ek);
        chip.flush(ak);
        if (rc != TSS2_RC_SUCCESS) {
            return tpmError(
                "activating the credential (it was made for another TPM or another key)", rc);
        }
        std::string out = bytesOf(released->buffer, released->size);
        Esys_Free(released);
        return out;
    });
}

Result<std::uint32_t> TPMAttestation::assertionCounter(std::uint64_t value) {
    if (value == 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        return fail("attestation: the TPM's counter stands at " + std::to_string(value) +
                    ", outside the assertion counter's range; the device needs a new key");
    }
    return static_cast<std::uint32_t>(value);
}

Result<std::string> TPMAttestation::generateAssertion(std::string_view keyId,
                                                      std::string_view clientDataHash) {
    return withKey(
        keyId, clientDataHash,
        [&](Chip& chip, ESYS_TR handle, const StoredKey& key,
            const std::string& hash) -> Result<std::string> {
            auto value = chip.increment(key.counterIndex);
            if (!value) return value.error();
            auto counter = assertionCounter(*value);
            if (!counter) return counter.error();

            std::string authData = AssertionFormat::authenticatorData(appIdHash_, *counter);

            // ECDSA with SHA-256 over the nonce: the TPM is handed the nonce's digest.
            std::string digest = Crypto::sha256Bytes(Crypto::sha256Bytes(authData + hash));
            TPM2B_DIGEST tpmDigest{};
            tpmDigest.size = static_cast<UINT16>(digest.size());
            std::memcpy(tpmDigest.buffer, digest.data(), digest.size());
            TPMT_SIG_SCHEME scheme{};
            scheme.scheme = TPM2_ALG_ECDSA;
            scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
            TPMT_TK_HASHCHECK validation{};
            validation.tag = TPM2_ST_HASHCHECK;
            validation.hierarchy = TPM2_RH_NULL;
            TPMT_SIGNATURE* signature = nullptr;
            TSS2_RC rc = Esys_Sign(chip.esys(), handle, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                   ESYS_TR_NONE, &tpmDigest, &scheme, &validation, &signature);
            if (rc != TSS2_RC_SUCCESS) return tpmError("signing", rc);
            auto der = derSignature(*signature);
            Esys_Free(signature);
            if (!der) return der.error();
            return AssertionFormat::encode(*der, authData);
        });
}

Result<bool> TPMAttestation::raiseCounter(std::string_view keyId, std::uint32_t atLeast) {
    std::lock_guard lock(mutex_);
    auto key = stored(keyId);
    if (!key) return key.error();
    return withChip([&](Chip& chip) -> Result<bool> {
        auto handle = chip.counter(key->counterIndex);
        if (!handle) return handle.error();
        TPM2B_MAX_NV_BUFFER* data = nullptr;
        TSS2_RC rc = Esys_NV_Read(chip.esys(), *handle, *handle, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                  ESYS_TR_NONE, 8, 0, &data);
        (void)Esys_TR_Close(chip.esys(), &*handle);
        if (rc != TSS2_RC_SUCCESS) return tpmError("reading the counter", rc);
        std::uint64_t value = 0;
        for (int i = 0; i < data->size && i < 8; ++i) value = (value << 8) | data->buffer[i];
        Esys_Free(data);
        if (value >= atLeast) return false;
        if (atLeast - value > kMaxRaise) {
            return fail("attestation: the TPM's counter stands at " + std::to_string(value) +
                        ", far below the " + std::to_string(atLeast) +
                        " this key's files already used");
        }
        while (value < atLeast) {
            auto next = chip.increment(key->counterIndex);
            if (!next) return next.error();
            value = *next;
        }
        return true;
    });
}

}  // namespace quillmeter
