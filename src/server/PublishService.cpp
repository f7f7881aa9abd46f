#include "server/PublishService.h"

#include <nlohmann/json.hpp>

#include "attest/CBOR.h"
#include "attest/TPMAttestationFormat.h"
#include "ledger/PublishedBody.h"
#include "ledger/Verification.h"
#include "platform/Crypto.h"
#include "platform/JSON.h"
#include "publish/Publisher.h"

namespace quillmeter {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isDay(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// What is wrong with the totals a verified summary states, or "" when they are sound: counts
// that can be shown and summed (none negative, the whole within 64 bits), days that are days
// and model names of a sane length.
std::string unsoundTotals(const Summary& s) {
    if (s.records < 0 || s.skipped < 0) return "a negative record count";
    std::int64_t sum = 0;
    for (const auto& [day, models] : s.days) {
        if (!isDay(day)) return "the day key \"" + day.substr(0, 32) + "\" is not a day";
        for (const auto& [model, u] : models) {
            if (model.empty() || model.size() > 200) return "a model name empty or too long";
            for (std::int64_t n : {u.inputTokens, u.outputTokens, u.cacheReadInputTokens,
                                   u.cacheCreationInputTokens}) {
                if (n < 0) return day + " " + model + ": a negative count";
                if (__builtin_add_overflow(sum, n, &sum)) return "the counts overflow";
            }
        }
    }
    return {};
}

// The attestation's "fmt"; for a TPM key that this server has not vouched for, "tpm-unvouched".
std::string attestationKind(std::string_view base64,
                            const std::function<bool(std::string_view)>& vouches) {
    auto bytes = Crypto::fromBase64(base64);
    if (!bytes) return "unknown";
    auto object = CBOR::decode(*bytes);
    const CBOR* fmt = object ? (*object)["fmt"] : nullptr;
    const std::string* text = fmt != nullptr ? fmt->text() : nullptr;
    if (text == nullptr) return "unknown";
    if (*text == TPMAttestationFormat::kFormat && !(vouches && vouches(*bytes))) {
        return std::string(Store::kUnvouchedTPM);
    }
    return *text;
}

}  // namespace

PublishService::PublishService(Store& store, const GistClient& gists, Metrics& metrics,
                               Options options, Clock clock, LogSink log)
    : store_(store),
      gists_(gists),
      metrics_(metrics),
      options_(std::move(options)),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

bool PublishService::isGitHubLogin(std::string_view text) {
    if (text.empty() || text.size() > 39 || text.front() == '-' || text.back() == '-') {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '-') {
            if (text[i - 1] == '-') return false;
        } else if (std::isalnum(c) == 0) {
            return false;
        }
    }
    return true;
}

ServerResponse PublishService::refuse(int status, const std::string& reason,
                                      std::string_view text) {
    metrics_.publish(reason);
    return ServerResponse::error(status, text);
}

std::optional<PublishService::Refusal> PublishService::checkBinding(const std::string& login,
                                                                    const std::string& gistId,
                                                                    const std::string& keyId) {
    const std::int64_t now = clock_();
    auto cached = store_.binding(gistId);
    if (!cached) {
        if (log_) log_("quillmeter-server store: " + cached.error().description);
        return Refusal{500, "storage", "the server's storage failed"};
    }
    std::optional<Store::Binding> facts;
    if (*cached && now - (*cached)->checkedAt < options_.recheck.count()) {
        facts = **cached;
    } else {
        auto answer = gists_.fetch(gistId, *cached ? (*cached)->etag : std::string());
        switch (answer.kind) {
            case GistClient::Answer::Kind::found:
                metrics_.github("ok");
                facts = Store::Binding{gistId, answer.owner, answer.content, answer.etag, now};
                break;
            case GistClient::Answer::Kind::notModified:
                metrics_.github("not_modified");
                facts = **cached;
                facts->checkedAt = now;
                break;
            case GistClient::Answer::Kind::missing:
                metrics_.github("missing");
                return Refusal{403, "not_bound",
                               "the gist " + gistId + " does not exist on GitHub"};
            case GistClient::Answer::Kind::unavailable:
                metrics_.github("unavailable");
                if (log_) log_("quillmeter-server github: " + answer.problem);
                return Refusal{503, "github_unavailable", answer.problem};
        }
        if (auto saved = store_.saveBinding(*facts); !saved && log_) {
            log_("quillmeter-server store: " + saved.error().description);
        }
    }
    if (lower(facts->owner) != lower(login)) {
        return Refusal{403, "not_bound", "the gist " + gistId + " does not belong to " + login};
    }
    if (facts->content != keyId + "\n") {
        return Refusal{403, "not_bound",
                       "the gist " + gistId + " does not hold this device's key id"};
    }
    return std::nullopt;
}

ServerResponse PublishService::handle(const ServerRequest& request) {
    // 1. The bound.
    if (request.bodyTooLarge) return refuse(413, "too_large", "the body is larger than 4 MiB");

    // 2. The shape.
    auto body = PublishedBody::parse(request.body);
    if (!body) return refuse(400, "bad_request", body.error().description);
    if (!isGitHubLogin(body->login)) {
        return refuse(400, "bad_request", "\"login\" is not a GitHub login");
    }
    if (!Publisher::isGistId(body->gistId)) {
        return refuse(400, "bad_request", "\"gist_id\" is not a gist identifier");
    }
    const SignedSummary& signedSummary = body->published;

    // 3. The summary, as `quillmeter verify` checks it.
    Verification::Input input;
    input.summaryName = "published";
    input.summary = signedSummary;
    input.attestations = &attestations_;
    Verification v = Verification::run(input, options_.appId, options_.attestationTag);
    if (!v.ok() || !v.summary || !v.summaryCounter) {
        std::string text = "the summary does not verify";
        if (!v.problems.empty()) {
            text += ": " + v.problems.front().place + ": " + v.problems.front().text;
        }
        return refuse(422, "unverified", text);
    }
    if (std::string problem = unsoundTotals(*v.summary); !problem.empty()) {
        return refuse(422, "unverified", "the summary's totals are not sound: " + problem);
    }

    // 4. The gist binds the key to the login.
    const std::int64_t now = clock_();
    if (auto refusal = checkBinding(body->login, body->gistId, signedSummary.keyId)) {
        return refuse(refusal->status, refusal->reason, refusal->text);
    }

    // 5. Never backwards, and store.
    Store::Publication p;
    p.keyId = signedSummary.keyId;
    p.login = body->login;
    p.gistId = body->gistId;
    p.attestationKind = attestationKind(signedSummary.attestation, options_.vouches);
    p.counter = *v.summaryCounter;
    p.digest =
        Crypto::hex(Crypto::sha256Bytes(signedSummary.assertion + "\n" + signedSummary.summary));
    p.body = request.body;
    p.days = v.summary->days;
    p.now = now;
    auto stored = store_.publish(p);
    if (!stored) {
        if (log_) log_("quillmeter-server store: " + stored.error().description);
        return refuse(500, "storage", "the server's storage failed");
    }
    switch (*stored) {
        case Store::Outcome::older:
            return refuse(409, "older",
                          "a newer summary of this device is already published (counter " +
                              std::to_string(p.counter) + " is below the stored one)");
        case Store::Outcome::conflict:
            return refuse(409, "conflict",
                          "counter " + std::to_string(p.counter) +
                              " was already published with other content");
        case Store::Outcome::retry:
        case Store::Outcome::stored:
            break;
    }
    if (*stored == Store::Outcome::stored && options_.accepted) options_.accepted(body->login);
    metrics_.publish(*stored == Store::Outcome::retry ? "retry" : "accepted");
    auto answer = JSON::compact(nlohmann::json{{"url", options_.publicURL + body->login},
                                               {"kind", Store::kindLabel(p.attestationKind)}});
    return ServerResponse::json(200, answer ? *answer + "\n" : "{}\n");
}

}  // namespace quillmeter
