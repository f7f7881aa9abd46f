#pragma once

#include <string>
#include <string_view>

namespace quillmeter {

// UTF-8 checks for text that arrives from outside (HTTP heads, header values) and must become
// valid text before it is parsed as text or written into JSON.
class UTF8 {
public:
    // True when `bytes` is well-formed UTF-8 (Unicode 15, table 3-7): no overlong forms, no
    // surrogates, nothing above U+10FFFF.
    static bool valid(std::string_view bytes);

    // `bytes` with every maximal ill-formed subsequence replaced by U+FFFD, the way the
    // WHATWG decoder and most platforms decode with replacement. Valid input comes back as it
    // is. Never fails.
    static std::string repaired(std::string_view bytes);
};

}  // namespace quillmeter
