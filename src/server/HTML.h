#pragma once

#include <string>
#include <string_view>

namespace quillmeter {

// Text from outside (logins, model names, key identifiers) made safe to place in HTML and SVG
// content and in double-quoted attribute values.
class HTML {
  public:
    // & < > " ' as character references; bytes that are not valid UTF-8 become U+FFFD and
    // control characters other than tab and line feed are dropped.
    static std::string escape(std::string_view text);
};

}  // namespace quillmeter
