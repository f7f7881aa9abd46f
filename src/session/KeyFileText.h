#pragma once

#include <string>
#include <string_view>

namespace quillmeter {

// A key or value of a desktop entry or systemd unit line, without the spaces, tabs and
// carriage return around it.
inline std::string trimKeyFileText(std::string_view s) {
    const char* ws = " \t\r";
    const std::size_t begin = s.find_first_not_of(ws);
    if (begin == std::string_view::npos) return {};
    return std::string(s.substr(begin, s.find_last_not_of(ws) - begin + 1));
}

}  // namespace quillmeter
