#include "server/PageCache.h"

namespace quillmeter {

std::string PageCache::key(std::string_view kind, std::string_view login) {
    std::string out(login);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A login never holds a space, so the kind after one cannot run into it.
    out += ' ';
    out += kind;
    return out;
}

std::uint64_t& PageCache::generation(std::string_view login) const {
    std::size_t h = 0;
    for (char c : login) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        h = h * 31 + static_cast<unsigned char>(c);
    }
    return generations_[h % generations_.size()];
}

std::uint64_t PageCache::ticket(std::string_view login) const {
    std::lock_guard lock(mutex_);
    return generation(login);
}

void PageCache::drop(std::list<Entry>::iterator entry) {
    bytes_ -= entry->body->size();
    index_.erase(entry->key);
    entries_.erase(entry);
}

std::optional<ServerResponse> PageCache::find(std::string_view kind, std::string_view login,
                                              std::string_view day, std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key(kind, login));
    if (it == index_.end()) return std::nullopt;
    Entry& e = *it->second;
    if (e.day != day || now < e.renderedAt || now - e.renderedAt >= maxAge_) {
        drop(it->second);
        return std::nullopt;
    }
    entries_.splice(entries_.begin(), entries_, it->second);
    ServerResponse r;
    r.status = e.status;
    r.contentType = e.contentType;
    r.headers = e.headers;
    r.shared = e.body;
    return r;
}

void PageCache::keep(std::string_view kind, std::string_view login, std::string_view day,
                     std::int64_t now, std::uint64_t ticket, const ServerResponse& response) {
    const std::string_view body = response.bytes();
    if (response.fd >= 0 || body.size() > budget_) return;
    std::lock_guard lock(mutex_);
    if (generation(login) != ticket) return;
    std::string k = key(kind, login);
    if (auto it = index_.find(k); it != index_.end()) drop(it->second);
    while (!entries_.empty() && bytes_ + body.size() > budget_) {
        drop(std::prev(entries_.end()));
    }
    entries_.push_front(Entry{k, std::string(day), now, response.status, response.contentType,
                              response.headers, std::make_shared<const std::string>(body)});
    index_.emplace(std::move(k), entries_.begin());
    bytes_ += body.size();
}

void PageCache::forget(std::string_view login) {
    std::lock_guard lock(mutex_);
    ++generation(login);
    for (std::string_view kind : {"page", "badge", "json"}) {
        if (auto it = index_.find(key(kind, login)); it != index_.end()) drop(it->second);
    }
}

std::size_t PageCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace quillmeter
