#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/WebClient.h"

namespace quillmeter {

// Reads a public gist from GitHub's REST API (GET /gists/{id}), conditionally when an ETag
// from an earlier answer is given, so that a check that finds nothing changed costs no part
// of the rate limit. Blocks the calling thread for at most the request's timeout; safe from
// several threads.
class GistClient {
  public:
    struct Options {
        std::string apiBase = "https://api.github.com";  // without a trailing "/"
        std::optional<std::string> token;                // raises the rate limit; never logged
        WebClient::Options web;
        std::chrono::seconds timeout{10};
    };

    struct Answer {
        enum class Kind {
            found,        // `owner`, `content` and `etag` are GitHub's
            notModified,  // the gist is as it was when `etag` was given
            missing,      // no such gist (or not public)
            unavailable,  // GitHub could not be asked, or refused for the rate limit
        };
        Kind kind = Kind::unavailable;
        std::string owner;
        std::string content;  // the file "quillmeter.txt", "" when the gist has none
        std::string etag;
        std::string problem;  // for `unavailable`: what happened, for the log and the client
    };

    explicit GistClient(Options options);

    Answer fetch(std::string_view gistId, std::string_view etag = {}) const;

    // The owner's login and the content of "quillmeter.txt" from a gist's JSON, or none when
    // it has no owner. Never throws.
    static std::optional<Answer> read(std::string_view body);

    // The name of the one file of a device-key gist.
    static constexpr std::string_view kFile = "quillmeter.txt";

  private:
    Options options_;
    WebClient web_;
};

}  // namespace quillmeter
