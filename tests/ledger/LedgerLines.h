#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "attest/CBOREncoder.h"
#include "platform/Crypto.h"
#include "usage/Record.h"

namespace quillmeter::test {

inline constexpr const char* kAppId = "QUILLMETER.org.quillmeter.Quillmeter";

// The encoded record of one message.
inline std::string recordBytes(const std::string& msgId,
                               std::optional<std::string> date = "Sun, 06 Nov 1994 08:49:37 GMT",
                               const std::string& model = "claude-sonnet-4",
                               std::int64_t input = 10, std::int64_t output = 20) {
    Record r;
    r.msgId = msgId;
    r.model = model;
    r.date = std::move(date);
    r.inputTokens = input;
    r.outputTokens = output;
    r.cacheReadInputTokens = 3;
    r.cacheCreationInputTokens = 4;
    return *r.encoded();
}

// Signs ledger lines the way the attestation service does, with any counter and app
// identifier, so tests can build replays, reorderings and forgeries directly.
struct LineSigner {
    PKey key = Crypto::generateP256().value();

    PKey publicKey() const {
        return std::move(*Crypto::p256FromPoint(*Crypto::p256PublicPoint(key.get())));
    }

    std::string assertion(const std::string& clientData, std::uint32_t counter,
                          const std::string& appId = kAppId, size_t authLength = 37) const {
        std::string authData = Crypto::sha256Bytes(appId);
        authData.push_back(0x01);
        for (int i = 3; i >= 0; --i)
            authData.push_back(static_cast<char>((counter >> (8 * i)) & 0xff));
        authData.resize(authLength, '\0');
        std::string nonce = Crypto::sha256Bytes(authData + Crypto::sha256Bytes(clientData));
        std::string sig = *Crypto::signSHA256(key.get(), nonce);
        return CBOREncoder()
            .map(2)
            .text("signature")
            .bytes(sig)
            .text("authenticatorData")
            .bytes(authData)
            .data();
    }

    std::string line(const std::string& record, std::uint32_t counter,
                     const std::string& appId = kAppId, size_t authLength = 37) const {
        nlohmann::json j{
            {"record", record},
            {"assertion", Crypto::base64(assertion(record, counter, appId, authLength))}};
        return j.dump();
    }
};

}  // namespace quillmeter::test
