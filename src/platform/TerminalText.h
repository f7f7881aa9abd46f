#pragma once

#include <string>
#include <string_view>

namespace quillmeter {

// Text from outside (a published body, a summary's model names, a server's error) made safe
// to print on a terminal or to show in one line of a window: it can neither move the cursor,
// change colours or the title, hide what follows, nor start a line of its own.
class TerminalText {
  public:
    // `text` with ill-formed UTF-8 repaired (U+FFFD) and every control character written as an
    // escape: "\n", "\r", "\t", and "\xHH" for the other C0 codes and DEL, "\u{HH}" for the C1
    // codes (U+0080 to U+009F, which some terminals obey as ESC sequences), and the Unicode
    // bidirectional overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which reorder
    // what a reader sees. A backslash is doubled, so an escape in the output is always one that
    // was made here. Printable text comes back as it is. Never fails.
    static std::string escaped(std::string_view text);
};

}  // namespace quillmeter
