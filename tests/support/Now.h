#pragma once

#include <ctime>
#include <string>

namespace quillmeter::test {

// The UTC time now written with `format` (strftime's).
inline std::string utcNow(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

// The HTTP date of now, as a server sends it: counts land on today's UTC day.
inline std::string httpDateNow() {
    return utcNow("%a, %d %b %Y %H:%M:%S GMT");
}

// Today's UTC day, "yyyy-MM-dd".
inline std::string utcDayNow() {
    return utcNow("%Y-%m-%d");
}

}  // namespace quillmeter::test
