#include "http/HeadSearch.h"

namespace quillmeter {

std::optional<std::size_t> HeadSearch::find(std::string_view buffer) {
    if (end_) return end_;
    std::size_t at = buffer.find("\r\n\r\n", resumesAt());
    if (at != std::string_view::npos) {
        end_ = at;
    } else {
        scanned_ = buffer.size();
    }
    return end_;
}

}  // namespace quillmeter
