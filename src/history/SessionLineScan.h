#pragma once

#include <cstddef>
#include <string_view>

namespace quillmeter {

// The cheap look at every line of a Codex session log, made before any decoding: whether the
// line is well-formed UTF-8 (a log that is not is passed over whole), and whether it could
// change the scanner's state at all.
//
// A line only matters when its "type" decodes to "turn_context" or its "payload"."type" to
// "token_count". A JSON string can only decode to one of those words if its raw bytes hold the
// word literally or use a \u escape for one of its characters (lower-case letters and "_"):
// the other escapes produce quotes, backslashes, slashes and control characters. So a line
// with neither word and no such escape cannot change anything, and skipping its decode changes
// no result. The bulky lines of a log (model output, tool output, encrypted reasoning) are
// passed over this way at memory speed: one pass, 32 or 16 bytes at a time, looks at once for
// non-ASCII bytes, for "n_c" (the middle of both words), for a backslash before "u" and, in a
// block of a log, for the line feed that ends the line.
class SessionLineScan {
  public:
    struct Verdict {
        bool valid = true;       // well-formed UTF-8
        bool mayMatter = false;  // holds "turn_context", "token_count" or a \u escape that
                                 // could spell part of them
    };

    // The verdict on all of `line`, line feeds included.
    static Verdict scan(std::string_view line);

    // The first line of a block of a log and the verdict on it, found in the same pass.
    struct Line {
        Verdict verdict;
        std::size_t end = 0;  // the position of the first "\n", or npos when there is none
    };
    // The same as scan(text.substr(0, end)) with end = text.find('\n'), in one pass.
    static Line firstLine(std::string_view text);
};

}  // namespace quillmeter
