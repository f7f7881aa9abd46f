#include "server/ActivationService.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "attest/AttestationObject.h"
#include "attest/CBOR.h"
#include "attest/TPMAttestationFormat.h"
#include "attest/TPMCredential.h"
#include "attest/TPMPublicArea.h"
#include "platform/Crypto.h"
#include "platform/JSON.h"
#include "publish/Publisher.h"

namespace quillmeter {
namespace {

// The body's JSON object with the string members `names`, binary ones decoded from base64;
// or the refusal.
struct Fields {
    std::map<std::string, std::string> values;
    std::optional<ServerResponse> refusal;
};

Fields fields(const ServerRequest& request, std::initializer_list<const char*> text,
              std::initializer_list<const char*> binary) {
    Fields out;
    if (request.bodyTooLarge || request.body.size() > ActivationService::kBodyLimit) {
        out.refusal = ServerResponse::error(413, "the body is larger than 64 KiB");
        return out;
    }
    auto document = JSON::parse(request.body);
    if (!document || !document->is_object()) {
        out.refusal = ServerResponse::error(400, "the body is not a JSON object");
        return out;
    }
    for (const char* name : text) {
        const std::string* value = JSON::string(*document, name);
        if (value == nullptr) {
            out.refusal = ServerResponse::error(400, std::string("\"") + name + "\" is missing");
            return out;
        }
        out.values[name] = *value;
    }
    for (const char* name : binary) {
        const std::string* value = JSON::string(*document, name);
        auto bytes = value != nullptr ? Crypto::fromBase64(*value) : std::nullopt;
        if (!bytes || bytes->empty()) {
            out.refusal = ServerResponse::error(400, std::string("\"") + name + "\" is not base64");
            return out;
        }
        out.values[name] = std::move(*bytes);
    }
    const std::string& login = out.values["login"];
    if (!PublishService::isGitHubLogin(login)) {
        out.refusal = ServerResponse::error(400, "\"login\" is not a GitHub login");
    } else if (!Publisher::isGistId(out.values["gist_id"])) {
        out.refusal = ServerResponse::error(400, "\"gist_id\" is not a gist identifier");
    }
    return out;
}

ServerResponse answer(const nlohmann::json& document) {
    auto text = JSON::compact(document);
    return ServerResponse::json(200, text ? *text + "\n" : "{}\n");
}

const std::string* statementBytes(const CBOR& object, const char* name) {
    const CBOR* statement = object["attStmt"];
    const CBOR* member = statement != nullptr ? (*statement)[name] : nullptr;
    return member != nullptr ? member->bytes() : nullptr;
}

}  // namespace

ActivationService::ActivationService(const TPMRoots* roots, const ActivationAuthority* authority,
                                     Store& store, PublishService& logins, Options options,
                                     Clock clock)
    : roots_(roots),
      authority_(authority),
      store_(store),
      logins_(logins),
      options_(std::move(options)),
      clock_(std::move(clock)) {}

ServerResponse ActivationService::challenge(const ServerRequest& request) {
    if (roots_ == nullptr || authority_ == nullptr) {
        return ServerResponse::error(501, "this server vouches for no TPM");
    }
    Fields in =
        fields(request, {"login", "gist_id"}, {"attestation", "ek_certificate", "ak_public"});
    if (in.refusal) return std::move(*in.refusal);
    const std::string& login = in.values["login"];
    const std::string& gistId = in.values["gist_id"];
    const std::string& attestation = in.values["attestation"];
    const std::string& akPublic = in.values["ak_public"];

    // The attestation key: made in its TPM, and signing only what the TPM itself made.
    auto akArea = TPMPublicArea::parse(akPublic);
    if (!akArea) return ServerResponse::error(422, "\"ak_public\" is not an ECC public area");
    if (std::string why = akArea->attestationKeyProblem(); !why.empty()) {
        return ServerResponse::error(422, "the attestation key is unfit: " + why);
    }
    auto akKey = Crypto::p256FromPoint(*akArea->p256Point());
    if (!akKey) return ServerResponse::error(422, "the attestation key is not a P-256 point");

    // The device key, certified by that attestation key.
    auto point = AttestationObject::attestedKey(attestation);
    auto decoded = CBOR::decode(attestation);
    const CBOR* fmt = decoded ? (*decoded)["fmt"] : nullptr;
    if (!point || fmt == nullptr || fmt->text() == nullptr ||
        *fmt->text() != TPMAttestationFormat::kFormat) {
        return ServerResponse::error(422, "\"attestation\" is not a TPM attestation");
    }
    const std::string keyId = Crypto::base64(Crypto::sha256Bytes(*point));
    auto problems =
        AttestationObject::problems(attestation, options_.appId, options_.attestationTag, keyId);
    if (!problems.empty()) {
        return ServerResponse::error(422, "the attestation does not verify: " + problems.front());
    }
    const std::string* certInfo = statementBytes(*decoded, "certInfo");
    const std::string* sig = statementBytes(*decoded, "sig");
    if (certInfo == nullptr || sig == nullptr ||
        !Crypto::verifySHA256(akKey->get(), *certInfo, *sig)) {
        return ServerResponse::error(422,
                                     "the device key was not certified by this attestation key");
    }

    // The same login check as publishing.
    if (auto refusal = logins_.checkBinding(login, gistId, keyId)) {
        return ServerResponse::error(refusal->status, refusal->text);
    }

    // The TPM's maker vouches for the endorsement key.
    auto endorsement = roots_->endorsement(in.values["ek_certificate"]);
    if (!endorsement) return ServerResponse::error(403, endorsement.error().description);

    auto secret = Crypto::randomBytes(32);
    auto id = Crypto::randomBytes(16);
    if (!secret || !id) return ServerResponse::error(500, "no randomness");
    auto credential =
        TPMCredential::make(endorsement->key.get(), TPMPublicArea::name(akPublic), *secret);
    if (!credential) return ServerResponse::error(422, credential.error().description);

    const std::int64_t now = clock_();
    const std::string challengeId = Crypto::hex(*id);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(pending_, [&](const auto& entry) { return entry.second.expires <= now; });
        if (pending_.size() >= kPending) {
            return ServerResponse::error(503, "too many activations are waiting: try later");
        }
        pending_[challengeId] =
            Pending{std::move(*secret),
                    login,
                    gistId,
                    Crypto::hex(Crypto::sha256Bytes(in.values["ek_certificate"])),
                    std::move(*akArea->p256Point()),
                    std::move(endorsement->tpm),
                    now + kLifetime.count()};
    }
    return answer({{"challenge", challengeId},
                   {"credential_blob", Crypto::base64(credential->credentialBlob)},
                   {"encrypted_secret", Crypto::base64(credential->encryptedSecret)},
                   {"expires_in", kLifetime.count()}});
}

ServerResponse ActivationService::activate(const ServerRequest& request) {
    if (roots_ == nullptr || authority_ == nullptr) {
        return ServerResponse::error(501, "this server vouches for no TPM");
    }
    Fields in = fields(request, {"login", "gist_id", "challenge"}, {"secret"});
    if (in.refusal) return std::move(*in.refusal);

    // Each challenge is answered once, right or wrong.
    const std::int64_t now = clock_();
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(in.values["challenge"]);
        if (it == pending_.end() || it->second.expires <= now ||
            it->second.login != in.values["login"] || it->second.gistId != in.values["gist_id"]) {
            if (it != pending_.end() && it->second.expires <= now) pending_.erase(it);
            return ServerResponse::error(404, "no such challenge (unknown, used or expired)");
        }
        pending = std::move(it->second);
        pending_.erase(it);
    }
    const std::string& secret = in.values["secret"];
    if (secret.size() != pending.secret.size() ||
        CRYPTO_memcmp(secret.data(), pending.secret.data(), secret.size()) != 0) {
        return ServerResponse::error(
            403, "the secret does not match: the attestation key is not in that TPM");
    }

    auto counted = store_.countActivation(pending.ekHash, now, kDailyLimit);
    if (!counted) return ServerResponse::error(500, "the server's storage failed");
    if (!*counted) {
        return ServerResponse::error(429, "this TPM was vouched for " +
                                              std::to_string(kDailyLimit) +
                                              " times today already: try again tomorrow");
    }
    auto certificate = authority_->issue(pending.point, pending.tpm, kCertificateDays);
    if (!certificate) return ServerResponse::error(500, certificate.error().description);
    return answer(
        {{"x5c", {Crypto::base64(*certificate), Crypto::base64(authority_->certificate())}},
         {"kind", Store::kindLabel("tpm")}});
}

}  // namespace quillmeter
