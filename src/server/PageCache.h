#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/ServerResponse.h"

namespace quillmeter {

// Rendered pages kept in memory, so a page read many times between two publishes of its
// login is made from the database once. An entry is found by its kind ("page", "badge",
// "json", "index"), its login (any case) and the day it was rendered for, and only while it
// is younger than `maxAge` seconds: another server process sharing the database may have
// accepted a publish this one never saw. `forget` drops a login's entries when this process
// accepts a publish for it; a page rendered while that happened is not kept (the caller
// takes a `ticket` before reading the database and hands it to `keep`). At most `budget` bytes of
// bodies are kept; the least recently used go first. Safe from any thread.
class PageCache {
  public:
    PageCache(std::size_t budget, std::int64_t maxAge) : budget_(budget), maxAge_(maxAge) {}

    // The entry, its body shared with the cache rather than copied, or none.
    std::optional<ServerResponse> find(std::string_view kind, std::string_view login,
                                       std::string_view day, std::int64_t now);
    // Taken before the database is read for a page of `login`.
    std::uint64_t ticket(std::string_view login) const;
    // Keeps a copy of `response` (a body in memory) as the entry, unless `login` was
    // forgotten since `ticket` was taken.
    void keep(std::string_view kind, std::string_view login, std::string_view day, std::int64_t now,
              std::uint64_t ticket, const ServerResponse& response);
    // Drops every entry of `login`.
    void forget(std::string_view login);

    std::size_t bytes() const;

  private:
    struct Entry {
        std::string key;
        std::string day;
        std::int64_t renderedAt = 0;
        int status = 200;
        std::string contentType;
        std::vector<std::pair<std::string, std::string>> headers;
        std::shared_ptr<const std::string> body;
    };
    static std::string key(std::string_view kind, std::string_view login);
    void drop(std::list<Entry>::iterator entry);
    std::uint64_t& generation(std::string_view login) const;

    std::size_t budget_;
    std::int64_t maxAge_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
    // Bumped by `forget`, one counter for each of a fixed number of groups of logins: a
    // bounded table, where logins sharing a counter only cost each other a page not kept.
    mutable std::vector<std::uint64_t> generations_ = std::vector<std::uint64_t>(1024);
};

}  // namespace quillmeter
