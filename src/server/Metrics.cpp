#include "server/Metrics.h"

#include <cstdio>

namespace quillmeter {
namespace {

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

}  // namespace

void Metrics::request(const std::string& route, int status, double seconds) {
    std::lock_guard lock(mutex_);
    ++requests_[{route, status}];
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i]) ++buckets_[i];
    }
    ++count_;
    sum_ += seconds;
}

void Metrics::publish(const std::string& outcome) {
    std::lock_guard lock(mutex_);
    ++publishes_[outcome];
}

void Metrics::github(const std::string& outcome) {
    std::lock_guard lock(mutex_);
    ++github_[outcome];
}

std::string Metrics::text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    out += "# HELP quillmeter_requests_total HTTP requests by route and status.\n";
    out += "# TYPE quillmeter_requests_total counter\n";
    for (const auto& [key, n] : requests_) {
        out += "quillmeter_requests_total{route=\"" + key.first + "\",status=\"" +
               std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
    }
    out += "# HELP quillmeter_publishes_total Publish requests by outcome.\n";
    out += "# TYPE quillmeter_publishes_total counter\n";
    for (const auto& [outcome, n] : publishes_) {
        out +=
            "quillmeter_publishes_total{outcome=\"" + outcome + "\"} " + std::to_string(n) + "\n";
    }
    out += "# HELP quillmeter_github_requests_total Requests to GitHub's gist API by outcome.\n";
    out += "# TYPE quillmeter_github_requests_total counter\n";
    for (const auto& [outcome, n] : github_) {
        out += "quillmeter_github_requests_total{outcome=\"" + outcome + "\"} " +
               std::to_string(n) + "\n";
    }
    out += "# HELP quillmeter_request_duration_seconds Time from request to response.\n";
    out += "# TYPE quillmeter_request_duration_seconds histogram\n";
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        out += "quillmeter_request_duration_seconds_bucket{le=\"" + number(kBuckets[i]) + "\"} " +
               std::to_string(buckets_[i]) + "\n";
    }
    out +=
        "quillmeter_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(count_) + "\n";
    out += "quillmeter_request_duration_seconds_sum " + number(sum_) + "\n";
    out += "quillmeter_request_duration_seconds_count " + std::to_string(count_) + "\n";
    return out;
}

}  // namespace quillmeter
