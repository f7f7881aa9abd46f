#pragma once

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace quillmeter::test {

// The text of a file of the source tree, by its path there ("docs/quillmeter.1.scd"); empty
// when it cannot be read.
inline std::string sourceText(const std::string& path) {
    std::ifstream in(std::string(QUILLMETER_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every distinct match of `pattern` in `text` (or of its group `group`).
inline std::set<std::string> matches(const std::string& text, const std::regex& pattern,
                                     int group = 0) {
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        out.insert((*it)[group]);
    }
    return out;
}

}  // namespace quillmeter::test
