#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quillmeter {

// The server's counters, shown by GET /metrics in Prometheus's text format (version 0.0.4):
// requests by route and status, publishes by outcome, GitHub calls by outcome, and a
// histogram of request latency. Safe from any thread.
class Metrics {
  public:
    void request(const std::string& route, int status, double seconds);
    void publish(const std::string& outcome);  // "accepted", "retry" or a refusal's reason
    void github(const std::string& outcome);   // "ok", "not_modified", "missing", "unavailable"

    std::string text() const;

    // The histogram's upper bounds in seconds (and +Inf).
    static constexpr std::array<double, 12> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                        0.05,   0.1,   0.25,   0.5,   1,    2.5};

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    std::map<std::string, std::uint64_t> publishes_;
    std::map<std::string, std::uint64_t> github_;
    std::array<std::uint64_t, kBuckets.size()> buckets_{};
    std::uint64_t count_ = 0;
    double sum_ = 0;
};

}  // namespace quillmeter
