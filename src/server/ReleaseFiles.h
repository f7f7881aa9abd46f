#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/ServerRequest.h"
#include "server/ServerResponse.h"

namespace quillmeter {

// The update files under /_app/: "latest.json", "CHANGELOG.txt" and the zips, from one
// folder and nothing outside it: a name is one plain component (no "/", no leading dot), the
// file is opened relative to the folder without following a link, and only regular files are
// served. No listings. Answers carry a content type, Content-Length, an ETag (size and
// modification time) and honour If-None-Match and a single byte Range (RFC 9110 sections
// 13.1.2 and 14).
class ReleaseFiles {
  public:
    explicit ReleaseFiles(std::filesystem::path folder);
    ~ReleaseFiles();
    ReleaseFiles(const ReleaseFiles&) = delete;
    ReleaseFiles& operator=(const ReleaseFiles&) = delete;

    // `name` is the path after "/_app/".
    ServerResponse serve(std::string_view name, const ServerRequest& request) const;

    // What a Range header asks of a body of `size` bytes.
    struct Range {
        enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
        std::uint64_t first = 0;
        std::uint64_t last = 0;  // inclusive
    };
    // One "bytes=" range ("a-b", "a-", "-n"); anything else, several ranges included, is
    // answered with the whole body, as RFC 9110 section 14.2 allows. Pure.
    static Range range(std::string_view header, std::uint64_t size);

  private:
    int folder_ = -1;
};

}  // namespace quillmeter
