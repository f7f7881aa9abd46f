#include "session/LoginItem.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "platform/UTF8.h"
#include "session/Desktop.h"
#include "session/KeyFileText.h"

namespace quillmeter {
namespace {

// A desktop file is a few hundred bytes; anything far larger is not ours and is not read.
constexpr std::size_t maximumEntry = 64 * 1024;

// The general escaping of string values: backslash and the control characters that would
// break the line. Leading spaces need \s only at the start of a value, which is a quote here.
std::string escapeString(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Undoes escapeString. Escapes the string level does not define (\" \` \$) belong to the
// quoting level and are kept as they are for it.
std::string unescapeString(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char next = s[++i];
        switch (next) {
            case '\\':
                out += '\\';
                break;
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                out += '\\';
                out += next;
        }
    }
    return out;
}

// Characters that force an argument of the Exec key into quotes.
bool needsQuotes(char c) {
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

struct Keys {
    std::optional<std::string> exec;
    bool hidden = false;
    bool autostartDisabled = false;
};

// The keys of the [Desktop Entry] group that decide whether the entry starts us.
Keys readKeys(std::string_view text) {
    Keys keys;
    bool inEntry = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::string l = trimKeyFileText(line);
        if (l.empty() || l[0] == '#') continue;
        if (l[0] == '[') {
            inEntry = l == "[Desktop Entry]";
            continue;
        }
        std::size_t eq = l.find('=');
        if (!inEntry || eq == std::string::npos) continue;
        std::string key = trimKeyFileText(std::string_view(l).substr(0, eq));
        std::string value = trimKeyFileText(std::string_view(l).substr(eq + 1));
        if (key == "Exec") keys.exec = value;
        if (key == "Hidden") keys.hidden = value == "true";
        if (key == "X-GNOME-Autostart-enabled") keys.autostartDisabled = value == "false";
    }
    return keys;
}

}  // namespace

LoginItem::Kind LoginItem::here() {
    return Desktop::present() ? Kind::autostartEntry : Kind::userUnit;
}

LoginItem::LoginItem(std::filesystem::path autostartDir, std::filesystem::path executable,
                     Kind kind, UserUnit::Runner run)
    : dir_(std::move(autostartDir)),
      executable_(std::move(executable)),
      kind_(kind),
      unit_(dir_.parent_path(), executable_, std::move(run)) {}

std::string LoginItem::entry(const std::filesystem::path& executable) {
    std::string quoted = "\"";
    for (char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmeter\n"
           "Comment=Counts the tokens your AI coding agents use\n"
           "Exec=" +
           escapeString(quoted) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::filesystem::path> LoginItem::executableOf(std::string_view exec) {
    std::string s = unescapeString(exec);
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string program;
    if (i < s.size() && s[i] == '"') {
        for (++i;; ++i) {
            if (i == s.size()) return std::nullopt;  // unterminated
            char c = s[i];
            if (c == '"') {
                ++i;
                break;
            }
            if (c == '`' || c == '$') return std::nullopt;
            if (c == '\\') {
                if (++i == s.size()) return std::nullopt;
                c = s[i];
                if (c != '"' && c != '`' && c != '$' && c != '\\') return std::nullopt;
            } else if (c == '%') {
                if (++i == s.size() || s[i] != '%') return std::nullopt;
            }
            program += c;
        }
        // The closing quote ends the argument only at a separator.
        if (i < s.size() && s[i] != ' ' && s[i] != '\t') return std::nullopt;
    } else {
        for (; i < s.size() && s[i] != ' ' && s[i] != '\t'; ++i) {
            char c = s[i];
            if (needsQuotes(c)) return std::nullopt;
            if (c == '%') {
                if (++i == s.size() || s[i] != '%') return std::nullopt;
            }
            program += c;
        }
    }
    if (program.empty()) return std::nullopt;
    return std::filesystem::path(program);
}

Result<void> LoginItem::enable() {
    if (kind_ == Kind::userUnit) return unit_.enable();
    if (!UTF8::valid(executable_.string())) {
        return fail(executable_.string() + ": not UTF-8 text");
    }
    // The format writes a % in the program as %%, but GNOME's launcher looks for the program
    // before it expands field codes, finds no "...%%..." and refuses the entry: the user
    // would see "open at login" on and the program would not start.
    if (executable_.string().find('%') != std::string::npos) {
        return fail(std::string(percentFailure) + " (" + executable_.string() + ")");
    }
    if (auto made = Files::createDirectories(dir_, 0700); !made) return made;
    return Files::replace(file(), entry(executable_), 0644);
}

Result<void> LoginItem::disable() {
    if (kind_ == Kind::userUnit) return unit_.disable();
    std::filesystem::path path = file();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(path.string() + ": " + std::strerror(errno));
    }
    return {};
}

bool LoginItem::enabled() const {
    if (kind_ == Kind::userUnit) return unit_.enabled();
    std::error_code ec;
    auto size = std::filesystem::file_size(file(), ec);
    if (ec || size > maximumEntry) return false;
    auto text = Files::read(file());
    if (!text) return false;
    Keys keys = readKeys(*text);
    if (keys.hidden || keys.autostartDisabled || !keys.exec) return false;
    auto program = executableOf(*keys.exec);
    return program && *program == executable_;
}

}  // namespace quillmeter
