#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace quillmeter {

class Connection;

// The connections one owner (the relay, the proxy) has made or accepted, so that the owner can
// end every one of them when it goes away: a connect, read or send still in flight then
// completes with an error and lets go of what its callbacks captured.
//
// The set holds its connections weakly: a connection lives as long as its operations and
// handlers keep it, never longer because of the set. Confined to the owner's queue.
class ConnectionSet {
  public:
    ConnectionSet() = default;
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    void add(const std::shared_ptr<Connection>& connection);
    // Cancels every connection of the set that is still alive, and empties the set.
    void cancelAll();
    // The connections of the set that are alive and not cancelled.
    std::size_t live();

  private:
    // Drops the entries of connections that have ended.
    void prune();

    std::vector<std::weak_ptr<Connection>> connections_;
    std::size_t pruneAt_ = 64;
};

}  // namespace quillmeter
