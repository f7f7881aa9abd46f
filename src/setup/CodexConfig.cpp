#include "setup/CodexConfig.h"

#include <vector>

namespace quillmeter {
namespace {

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
        std::size_t feed = text.find('\n', from);
        if (feed == std::string_view::npos) {
            lines.emplace_back(text.substr(from));
            return lines;
        }
        lines.emplace_back(text.substr(from, feed - from));
        from = feed + 1;
    }
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

std::string removeAll(std::string text, std::string_view block) {
    for (std::size_t at = text.find(block); at != std::string::npos; at = text.find(block, at)) {
        text.erase(at, block.size());
    }
    return text;
}

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\n';
}

bool startsTable(std::string_view line) {
    std::size_t first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '[';
}

// A UTF-8 byte order mark must stay the file's first bytes: editors that wrote it expect it
// there, and it would otherwise hide the first line from the line matching below.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view byteOrderMark(std::string_view text) {
    return text.starts_with(kByteOrderMark) ? kByteOrderMark : std::string_view();
}

}  // namespace

bool CodexConfig::isProviderLine(std::string_view line) {
    constexpr std::string_view key = "model_provider";
    std::size_t i = 0;
    while (i < line.size() && isWhiteSpace(line[i])) ++i;
    if (line.substr(i, key.size()) != key) return false;
    i += key.size();
    while (i < line.size() && isWhiteSpace(line[i])) ++i;
    return i < line.size() && line[i] == '=';
}

bool CodexConfig::isEnabled(std::string_view text) {
    return text.find(top) != std::string_view::npos;
}

std::string CodexConfig::enabling(std::string_view text) {
    if (isEnabled(text)) return std::string(text);
    const std::string_view mark = byteOrderMark(text);
    text.remove_prefix(mark.size());
    // A provider block left without its selecting block (removed by hand) would otherwise be
    // defined twice, which Codex refuses to load; the block is appended again below.
    std::vector<std::string> lines = splitLines(removeAll(std::string(text), provider));
    bool inTable = false;
    for (std::string& line : lines) {
        if (startsTable(line)) inTable = true;
        if (!inTable && isProviderLine(line)) line.insert(0, setAside);
    }
    const std::string body = joinLines(lines);
    std::string out(mark);
    out.append(top).append(body);
    if (!body.empty() && body.back() != '\n') out.push_back('\n');
    out.append(provider);
    return out;
}

std::string CodexConfig::disabling(std::string_view text) {
    std::string rest = removeAll(removeAll(std::string(text), top), provider);
    const std::string_view mark = byteOrderMark(rest);
    std::vector<std::string> lines = splitLines(std::string_view(rest).substr(mark.size()));
    for (std::string& line : lines) {
        if (line.starts_with(setAside)) line.erase(0, setAside.size());
    }
    return std::string(mark) + joinLines(lines);
}

}  // namespace quillmeter
