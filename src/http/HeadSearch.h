#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmeter {

// Finds the blank line that ends a request head (RFC 9112 section 2.1) in bytes that arrive
// piece by piece. Each call looks only at what was not looked at before, plus the three
// bytes before it, which may begin the "\r\n\r\n"; a head that grows slowly therefore costs
// time in proportion to its size, not to its size times the number of pieces.
class HeadSearch {
  public:
    // The position of the "\r\n\r\n" in `buffer`, or none yet. `buffer` is the previous
    // buffer with bytes appended; once found, the answer stays the same.
    std::optional<std::size_t> find(std::string_view buffer);

    // Where the next call begins to look (for tests, which count instead of timing).
    std::size_t resumesAt() const { return scanned_ >= 3 ? scanned_ - 3 : 0; }

  private:
    std::size_t scanned_ = 0;
    std::optional<std::size_t> end_;
};

}  // namespace quillmeter
