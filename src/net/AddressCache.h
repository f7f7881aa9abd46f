#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmeter {

// The addresses that names resolved to, kept for a short while so that a connection to a host
// just connected to need not wait for the system's resolver again: the intercepted upstream is
// opened for every client connection, and its opening is on the way to the client's first
// byte. Entries live `lifetime` (as long as curl keeps its own) and there are at most
// `capacity` of them; a name whose addresses failed to connect is forgotten.
//
// Pure: the caller supplies the time. Not thread-safe.
class AddressCache {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds lifetime{60};
    static constexpr std::size_t capacity = 64;

    // The addresses kept for `host` and `port`, unless there are none or they have expired.
    std::optional<std::vector<std::string>> find(const std::string& host, std::uint16_t port,
                                                 Clock::time_point now);
    // Keeps `addresses` (in the resolver's order) for `host` and `port`, from `now`. With the
    // cache full, the entry that expires first makes room.
    void keep(const std::string& host, std::uint16_t port, std::vector<std::string> addresses,
              Clock::time_point now);
    void forget(const std::string& host, std::uint16_t port);

    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::string host;
        std::uint16_t port;
        std::vector<std::string> addresses;
        Clock::time_point expires;
    };
    std::vector<Entry> entries_;
};

}  // namespace quillmeter
