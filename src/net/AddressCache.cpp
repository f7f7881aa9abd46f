#include "net/AddressCache.h"

#include <algorithm>

namespace quillmeter {

std::optional<std::vector<std::string>> AddressCache::find(const std::string& host,
                                                           std::uint16_t port,
                                                           Clock::time_point now) {
    std::erase_if(entries_, [now](const Entry& e) { return e.expires <= now; });
    for (const Entry& e : entries_) {
        if (e.host == host && e.port == port) return e.addresses;
    }
    return std::nullopt;
}

void AddressCache::keep(const std::string& host, std::uint16_t port,
                        std::vector<std::string> addresses, Clock::time_point now) {
    forget(host, port);
    if (addresses.empty()) return;
    if (entries_.size() >= capacity) {
        entries_.erase(
            std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.expires < b.expires; }));
    }
    entries_.push_back({host, port, std::move(addresses), now + lifetime});
}

void AddressCache::forget(const std::string& host, std::uint16_t port) {
    std::erase_if(entries_, [&](const Entry& e) { return e.host == host && e.port == port; });
}

}  // namespace quillmeter
