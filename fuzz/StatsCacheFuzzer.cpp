// Claude Code's statistics file: any bytes give a history or none, and a history survives its
// own JSON form unchanged.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "FuzzInput.h"
#include "history/History.h"
#include "platform/JSON.h"

namespace quillmeter::fuzz::stats_cache {

QUILLMETER_FUZZ_TARGET(StatsCache) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto history = quillmeter::History::fromStatsCache(text, "2025-06-01");
    if (!history) return 0;
    auto encoded = quillmeter::JSON::compact(history->toJSON());
    if (!encoded) std::abort();
    auto doc = quillmeter::JSON::parse(*encoded);
    if (!doc || quillmeter::History::fromJSON(*doc) != history) std::abort();
    return 0;
}

}  // namespace quillmeter::fuzz::stats_cache
