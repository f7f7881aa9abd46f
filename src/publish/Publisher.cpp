#include "publish/Publisher.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <variant>

#include "platform/Cancellation.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/TerminalText.h"
#include "publish/DeviceFlow.h"

namespace quillmeter {
namespace {

constexpr std::string_view deviceCodePath = "/login/device/code";
constexpr std::string_view tokenPath = "/login/oauth/access_token";
constexpr std::string_view gistsPath = "/gists";

// Percent-encodes everything but the unreserved characters of RFC 3986, so that a value
// reads back the same under form decoding ("+" and "&" included).
std::string percentEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> storedGistId(const Publisher::Context& context) {
    auto id = Publisher::read(context.dir / Publisher::gistFile);
    if (id && !Publisher::isGistId(*id)) return std::nullopt;
    return id;
}

}  // namespace

std::optional<std::string> Publisher::read(const std::filesystem::path& file) {
    auto line = Files::readLine(file);
    if (!line || line->empty()) return std::nullopt;
    return line;
}

std::optional<std::string> Publisher::login(const Context& context) {
    auto stored = read(context.dir / loginFile);
    if (stored && !isLogin(*stored)) return std::nullopt;
    return stored;
}

std::optional<std::string> Publisher::page(const Context& context) {
    auto stored = login(context);
    if (!stored) return std::nullopt;
    return appending(server(context), *stored);
}

bool Publisher::isLogin(std::string_view text) {
    return !text.empty() && text.size() <= 39 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) != 0 || c == '-' || c == '_';
           });
}

bool Publisher::isGistId(std::string_view text) {
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::string Publisher::appending(std::string base, std::string_view component) {
    if (base.empty() || base.back() != '/') base.push_back('/');
    base.append(component);
    return base;
}

WebRequest Publisher::form(std::string url, const std::map<std::string, std::string>& fields) {
    WebRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.set("content-type", "application/x-www-form-urlencoded");
    for (const auto& [name, value] : fields) {
        if (!request.body.empty()) request.body.push_back('&');
        request.body += percentEncoded(name) + "=" + percentEncoded(value);
    }
    return request;
}

Result<std::string> Publisher::send(const Context& context, WebRequest request) {
    request.set("accept", "application/json");
    request.set("user-agent", std::string(userAgent));
    auto response = context.web->perform(request, context.cancel);
    if (!response) return response.error();
    return std::move(response->body);
}

Result<std::string> Publisher::postJSON(const Context& context, std::string_view path,
                                        const nlohmann::json& body) {
    auto text = JSON::compact(body);
    if (!text) return text.error();
    WebRequest request;
    request.method = "POST";
    request.url = appending(server(context), path);
    request.set("content-type", "application/json");
    request.body = std::move(*text);
    return send(context, std::move(request));
}

Result<void> Publisher::publish(const Context& context) {
    const auto storedLogin = login(context);
    const auto gistId = storedGistId(context);
    if (!storedLogin || !gistId) return fail("not connected to GitHub");

    auto bytes = Files::read(context.dir / summaryFile);
    if (!bytes) return bytes.error();
    auto summary = JSON::parse(*bytes);
    if (!summary || !(summary->is_object() || summary->is_array())) {
        return fail(std::string(summaryFile) + " is not JSON");
    }

    nlohmann::json body = nlohmann::json::object();
    body["login"] = *storedLogin;
    body["gist_id"] = *gistId;
    body["published"] = std::move(*summary);
    auto answer = postJSON(context, publishPath, body);
    if (!answer) return answer.error();

    const auto document = JSON::parse(*answer);
    if (!document || !document->is_object()) return fail("publish failed");
    if (JSON::string(*document, "url") != nullptr) return {};
    // The server's own words reach a terminal and the status window: escaped here, once.
    if (const auto* error = JSON::string(*document, "error")) {
        return fail(TerminalText::escaped(*error));
    }
    return fail("publish failed");
}

namespace {

// The server's answer as a JSON object, or its "error" text (escaped: it reaches a terminal).
Result<nlohmann::json> serverAnswer(const Result<std::string>& answer, const char* what) {
    if (!answer) return answer.error();
    auto document = JSON::parse(*answer);
    if (!document || !document->is_object()) return fail(std::string(what) + " failed");
    if (const auto* error = JSON::string(*document, "error")) {
        return fail(TerminalText::escaped(*error));
    }
    return std::move(*document);
}

}  // namespace

Result<std::vector<std::string>> Publisher::vouch(const Context& context, const TPMDevice& device) {
    const auto storedLogin = login(context);
    const auto gistId = storedGistId(context);
    if (!storedLogin || !gistId) return fail("not connected to GitHub");

    auto challenge =
        serverAnswer(postJSON(context, challengePath,
                              {{"login", *storedLogin},
                               {"gist_id", *gistId},
                               {"attestation", Crypto::base64(device.attestation)},
                               {"ek_certificate", Crypto::base64(device.endorsementCertificate)},
                               {"ak_public", Crypto::base64(device.attestationKeyArea)}}),
                     "the TPM challenge");
    if (!challenge) return challenge.error();
    const auto* id = JSON::string(*challenge, "challenge");
    const auto* blob = JSON::string(*challenge, "credential_blob");
    const auto* secret = JSON::string(*challenge, "encrypted_secret");
    auto blobBytes = blob != nullptr ? Crypto::fromBase64(*blob) : std::nullopt;
    auto secretBytes = secret != nullptr ? Crypto::fromBase64(*secret) : std::nullopt;
    if (id == nullptr || !blobBytes || !secretBytes) return fail("the TPM challenge failed");
    auto released = device.activate(*blobBytes, *secretBytes);
    if (!released) return released.error();

    auto activated = serverAnswer(postJSON(context, activatePath,
                                           {{"login", *storedLogin},
                                            {"gist_id", *gistId},
                                            {"challenge", *id},
                                            {"secret", Crypto::base64(*released)}}),
                                  "the TPM activation");
    if (!activated) return activated.error();
    const auto* chain = JSON::member(*activated, "x5c");
    std::vector<std::string> x5c;
    if (chain != nullptr && chain->is_array()) {
        for (const auto& item : *chain) {
            auto der =
                item.is_string() ? Crypto::fromBase64(item.get<std::string>()) : std::nullopt;
            if (!der) return fail("the TPM activation failed");
            x5c.push_back(std::move(*der));
        }
    }
    if (x5c.empty()) return fail("the TPM activation failed");
    return x5c;
}

Result<void> Publisher::connect(const Context& context, const Show& show) {
    const std::string web = "https://" + context.settings.githubWebHost;
    auto answer =
        send(context, form(web + std::string(deviceCodePath),
                           {{"client_id", context.settings.oauthClientId}, {"scope", "gist"}}));
    if (!answer) return answer.error();
    const auto document = JSON::parse(*answer);
    if (!document) return fail("GitHub's answer is not JSON");
    if (!document->is_object()) return fail("unexpected response");
    const auto* deviceCode = JSON::string(*document, "device_code");
    const auto* userCode = JSON::string(*document, "user_code");
    const auto* verification = JSON::string(*document, "verification_uri");
    // The code is shown on a terminal or in a dialog and the address opened in a browser:
    // only a printable code and an https address are taken.
    const bool printable = userCode != nullptr && !userCode->empty() && userCode->size() <= 64 &&
                           std::all_of(userCode->begin(), userCode->end(),
                                       [](unsigned char c) { return c > 0x20 && c < 0x7f; });
    if (deviceCode == nullptr || !printable || verification == nullptr ||
        !WebClient::isHTTPS(*verification)) {
        return fail("GitHub sign-in is unavailable");
    }

    show(*userCode, *verification);

    std::int64_t interval = DeviceFlow::defaultInterval;
    if (const auto* given = JSON::member(*document, "interval")) {
        if (auto seconds = JSON::int64(*given)) interval = DeviceFlow::bounded(*seconds);
    }
    const Cancellation never;
    const Cancellation& cancel = context.cancel != nullptr ? *context.cancel : never;
    const auto sleep = [&](std::chrono::seconds duration) {
        return context.sleep ? context.sleep(duration) : cancel.sleep(duration);
    };
    std::string token;
    for (;;) {
        if (!sleep(std::chrono::seconds(interval))) return fail(WebError::cancelled, "cancelled");
        // The poll carries no user agent of ours; it asks for JSON explicitly, since GitHub
        // answers form-encoded otherwise.
        WebRequest poll = form(web + std::string(tokenPath),
                               {{"client_id", context.settings.oauthClientId},
                                {"device_code", *deviceCode},
                                {"grant_type", std::string(DeviceFlow::grantType)}});
        poll.set("accept", "application/json");
        auto body = context.web->perform(poll, context.cancel);
        if (!body) return body.error();
        auto outcome = DeviceFlow::poll(body->body, interval);
        if (auto* t = std::get_if<DeviceFlow::Token>(&outcome)) {
            token = std::move(t->value);
            break;
        }
        if (auto* w = std::get_if<DeviceFlow::Wait>(&outcome)) {
            interval = DeviceFlow::bounded(w->seconds);
            continue;
        }
        return fail("GitHub sign-in: " +
                    TerminalText::escaped(std::get<DeviceFlow::Failed>(outcome).text));
    }
    return createGist(context, token);
}

Result<void> Publisher::createGist(const Context& context, const std::string& token) {
    const auto keyId = read(context.dir / keyIdFile);
    if (!keyId) return fail("no device key yet");

    nlohmann::json gist = {
        {"description", "quillmeter device key"},
        {"public", true},
        {"files", {{"quillmeter.txt", {{"content", *keyId + "\n"}}}}},
    };
    auto text = JSON::compact(gist);
    if (!text) return text.error();
    WebRequest request;
    request.method = "POST";
    request.url = "https://" + context.settings.githubAPIHost + std::string(gistsPath);
    request.set("authorization", "Bearer " + token);
    request.set("content-type", "application/json");
    request.body = std::move(*text);
    auto answer = send(context, std::move(request));
    if (!answer) return answer.error();

    const auto document = JSON::parse(*answer);
    if (!document) return fail("GitHub's answer is not JSON");
    if (!document->is_object()) return fail("unexpected response");
    const auto* id = JSON::string(*document, "id");
    const auto* owner = JSON::member(*document, "owner");
    const auto* ownerLogin = owner != nullptr ? JSON::string(*owner, "login") : nullptr;
    if (id == nullptr || ownerLogin == nullptr) return fail("could not create the gist");
    if (!isGistId(*id)) return fail("could not create the gist: GitHub named an invalid gist id");
    if (!isLogin(*ownerLogin)) {
        return fail("could not create the gist: GitHub named an invalid login");
    }
    if (auto written = Files::replace(context.dir / gistFile, *id); !written) return written;
    return Files::replace(context.dir / loginFile, *ownerLogin);
}

void Publisher::adoptExistingGist(const Context& context) {
    if (read(context.dir / loginFile)) return;
    const auto gistId = storedGistId(context);
    if (!gistId) return;
    WebRequest request;
    request.url =
        "https://" + context.settings.githubAPIHost + std::string(gistsPath) + "/" + *gistId;
    auto answer = send(context, std::move(request));
    if (!answer) return;
    const auto document = JSON::parse(*answer);
    if (!document) return;
    const auto* owner = JSON::member(*document, "owner");
    const auto* ownerLogin = owner != nullptr ? JSON::string(*owner, "login") : nullptr;
    if (ownerLogin == nullptr || !isLogin(*ownerLogin)) return;
    (void)Files::replace(context.dir / loginFile, *ownerLogin);
}

}  // namespace quillmeter
