#include "server/GistClient.h"

#include <nlohmann/json.hpp>

#include "platform/JSON.h"

namespace quillmeter {

GistClient::GistClient(Options options) : options_(std::move(options)), web_(options_.web) {}

std::optional<GistClient::Answer> GistClient::read(std::string_view body) {
    auto doc = JSON::parse(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    const nlohmann::json* owner = JSON::member(*doc, "owner");
    const std::string* login = owner != nullptr ? JSON::string(*owner, "login") : nullptr;
    if (login == nullptr) return std::nullopt;
    Answer a;
    a.kind = Answer::Kind::found;
    a.owner = *login;
    const nlohmann::json* files = JSON::member(*doc, "files");
    const nlohmann::json* file = files != nullptr ? JSON::member(*files, kFile) : nullptr;
    if (const std::string* content = file != nullptr ? JSON::string(*file, "content") : nullptr) {
        a.content = *content;
    }
    return a;
}

GistClient::Answer GistClient::fetch(std::string_view gistId, std::string_view etag) const {
    WebRequest request;
    request.url = options_.apiBase + "/gists/" + std::string(gistId);
    request.timeout = options_.timeout;
    request.limit = 1 << 20;
    request.set("accept", "application/vnd.github+json");
    request.set("user-agent", "quillmeter-server/1.0");
    request.set("x-github-api-version", "2022-11-28");
    if (options_.token) request.set("authorization", "Bearer " + *options_.token);
    if (!etag.empty()) request.set("if-none-match", std::string(etag));

    Answer a;
    auto response = web_.perform(request);
    if (!response) {
        a.problem = "GitHub could not be reached: " + response.error().description;
        return a;
    }
    const long status = response->status;
    if (status == 304) {
        a.kind = Answer::Kind::notModified;
        a.etag = std::string(etag);
        return a;
    }
    if (status == 404) {
        a.kind = Answer::Kind::missing;
        return a;
    }
    // GitHub answers 403 or 429 when the rate limit is spent (with x-ratelimit-remaining 0, or
    // a secondary limit's retry-after).
    if (status == 403 || status == 429) {
        a.problem = "GitHub's rate limit is reached; try again later";
        return a;
    }
    if (status != 200) {
        a.problem = "GitHub answered " + std::to_string(status);
        return a;
    }
    auto read = GistClient::read(response->body);
    if (!read) {
        a.problem = "GitHub's answer has no gist owner";
        return a;
    }
    read->etag = response->header("etag").value_or("");
    return *read;
}

}  // namespace quillmeter
