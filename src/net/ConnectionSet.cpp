#include "net/ConnectionSet.h"

#include <algorithm>

#include "net/Connection.h"

namespace quillmeter {

void ConnectionSet::add(const std::shared_ptr<Connection>& connection) {
    // Pruning once the list has doubled keeps adding constant on average.
    if (connections_.size() >= pruneAt_) {
        prune();
        pruneAt_ = std::max<std::size_t>(64, connections_.size() * 2);
    }
    connections_.push_back(connection);
}

void ConnectionSet::cancelAll() {
    auto connections = std::move(connections_);
    connections_.clear();
    for (auto& weak : connections) {
        if (auto connection = weak.lock()) connection->cancel();
    }
}

std::size_t ConnectionSet::live() {
    prune();
    return connections_.size();
}

void ConnectionSet::prune() {
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& weak) {
        auto connection = weak.lock();
        return !connection || connection->state() == Connection::State::cancelled;
    });
}

}  // namespace quillmeter
