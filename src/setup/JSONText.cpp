#include "setup/JSONText.h"

#include "platform/JSON.h"

namespace quillmeter {
namespace {

// Deeper documents are not scanned, so a hostile file cannot exhaust the stack.
constexpr int kMaxDepth = 512;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDelimiter(char c) {
    return c == ',' || c == ']' || c == '}' || isSpace(c);
}

bool opens(const std::string& bytes, const JSONText::Node& node, char bracket) {
    return node.start < bytes.size() && bytes[node.start] == bracket;
}

JSONText::Path prefix(const JSONText::Path& path, std::size_t length) {
    return JSONText::Path(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

std::string JSONText::quoted(std::string_view text) {
    // Invalid UTF-8 becomes U+FFFD rather than an exception; the strict read-back then sees
    // a different value and the edit is refused.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JSONText::skipSpace(std::size_t& pos) const {
    while (pos < bytes_.size() && isSpace(bytes_[pos])) ++pos;
}

std::optional<JSONText::Node> JSONText::string(std::size_t& pos) const {
    Node node{pos, pos, {}};
    ++pos;  // the opening quote
    while (pos < bytes_.size()) {
        char c = bytes_[pos];
        if (c == '\\') {
            pos += 2;
            continue;
        }
        ++pos;
        if (c == '"') {
            node.end = pos;
            return node;
        }
    }
    return std::nullopt;
}

std::optional<JSONText::Node> JSONText::value(std::size_t& pos, int depth) const {
    skipSpace(pos);
    if (pos >= bytes_.size()) return std::nullopt;
    const char first = bytes_[pos];
    if (first == '"') return string(pos);

    if (first == '{' || first == '[') {
        if (depth >= kMaxDepth) return std::nullopt;
        const bool object = first == '{';
        const char close = object ? '}' : ']';
        Node node{pos, pos, {}};
        ++pos;
        skipSpace(pos);
        if (pos < bytes_.size() && bytes_[pos] == close) {
            node.end = ++pos;
            return node;
        }
        for (;;) {
            skipSpace(pos);
            Child child;
            child.start = pos;
            if (object) {
                if (pos >= bytes_.size() || bytes_[pos] != '"') return std::nullopt;
                auto key = string(pos);
                if (!key) return std::nullopt;
                child.key = bytes_.substr(key->start + 1, key->end - key->start - 2);
                skipSpace(pos);
                if (pos >= bytes_.size() || bytes_[pos] != ':') return std::nullopt;
                ++pos;
            }
            auto entry = value(pos, depth + 1);
            if (!entry) return std::nullopt;
            child.value = std::move(*entry);
            node.children.push_back(std::move(child));
            skipSpace(pos);
            if (pos >= bytes_.size()) return std::nullopt;
            if (bytes_[pos] == ',') {
                ++pos;
                continue;
            }
            if (bytes_[pos] == close) {
                node.end = ++pos;
                return node;
            }
            return std::nullopt;
        }
    }

    // A scalar: any run of bytes up to a delimiter. An empty one (a comma or a closing
    // bracket where a value belongs) fails, which refuses trailing commas.
    const std::size_t start = pos;
    while (pos < bytes_.size() && !isDelimiter(bytes_[pos])) ++pos;
    if (pos == start) return std::nullopt;
    return Node{start, pos, {}};
}

std::optional<JSONText::Node> JSONText::parse() const {
    std::size_t pos = 0;
    auto root = value(pos, 0);
    if (!root) return std::nullopt;
    skipSpace(pos);
    if (pos != bytes_.size()) return std::nullopt;
    return root;
}

std::optional<JSONText::Node> JSONText::node(const Path& path) const {
    auto root = parse();
    if (!root) return std::nullopt;
    Node current = std::move(*root);
    for (const Step& step : path) {
        const Child* found = nullptr;
        if (const std::size_t* i = step.index()) {
            if (*i < current.children.size() && !current.children[*i].key) {
                found = &current.children[*i];
            }
        } else {
            for (const Child& child : current.children) {
                if (child.key && *child.key == *step.key()) {
                    found = &child;
                    break;
                }
            }
        }
        if (found == nullptr) return std::nullopt;
        Node next = found->value;
        current = std::move(next);
    }
    return current;
}

std::optional<nlohmann::json> JSONText::decode(const Node& node) const {
    if (node.end > bytes_.size() || node.start > node.end) return std::nullopt;
    return JSON::parse(std::string_view(bytes_).substr(node.start, node.end - node.start));
}

std::vector<nlohmann::json> JSONText::values(const Path& path) const {
    std::vector<nlohmann::json> out;
    auto array = node(path);
    if (!array || !opens(bytes_, *array, '[')) return out;
    for (const Child& child : array->children) {
        auto parsed = decode(child.value);
        out.push_back(parsed ? std::move(*parsed) : nlohmann::json());
    }
    return out;
}

bool JSONText::isEmpty(const Path& path) const {
    auto found = node(path);
    return found && (opens(bytes_, *found, '{') || opens(bytes_, *found, '[')) &&
           found->children.empty();
}

std::size_t JSONText::lineStart(std::size_t n) const {
    if (n == 0) return 0;
    std::size_t feed = bytes_.rfind('\n', n - 1);
    return feed == std::string::npos ? 0 : feed + 1;
}

std::string JSONText::lineIndent(std::size_t n) const {
    std::size_t start = lineStart(n);
    std::size_t end = start;
    while (end < bytes_.size() && (bytes_[end] == ' ' || bytes_[end] == '\t')) ++end;
    return bytes_.substr(start, end - start);
}

bool JSONText::isBlank(std::size_t a, std::size_t b) const {
    for (std::size_t i = a; i < b && i < bytes_.size(); ++i) {
        if (bytes_[i] != ' ' && bytes_[i] != '\t') return false;
    }
    return true;
}

// The document's indentation step: that of the root's first entry when it opens a line of
// its own, otherwise two spaces.
std::string JSONText::indentUnit() const {
    auto root = parse();
    if (root && !root->children.empty()) {
        std::size_t first = root->children.front().start;
        std::size_t line = lineStart(first);
        if (isBlank(line, first) && line < first) return bytes_.substr(line, first - line);
    }
    return "  ";
}

void JSONText::replace(std::size_t from, std::size_t to, std::string_view with) {
    bytes_.replace(from, to - from, with);
}

void JSONText::insertFirst(std::string_view entry, const Node& container) {
    if (!container.children.empty()) {
        const std::size_t n = container.children.front().start;
        const std::size_t p = lineStart(n);
        if (container.start < p && isBlank(p, n)) {
            std::string line = lineIndent(n);
            line.append(entry).append(",\n");
            replace(p, p, line);
        } else {
            std::string inline_(entry);
            inline_.append(", ");
            replace(n, n, inline_);
        }
        return;
    }
    const std::string e = lineIndent(container.start);
    std::string inside = "\n" + e + indentUnit();
    inside.append(entry).append("\n").append(e);
    replace(container.start + 1, container.end - 1, inside);
}

void JSONText::remove(std::size_t index, const Node& container) {
    const auto& children = container.children;
    if (index >= children.size()) return;
    if (children.size() == 1) {
        replace(container.start + 1, container.end - 1, "");
    } else if (index > 0) {
        replace(children[index - 1].value.end, children[index].value.end, "");
    } else {
        const std::size_t a = children[0].start;
        const std::size_t b = children[1].start;
        const std::size_t pa = lineStart(a);
        const std::size_t pb = lineStart(b);
        if (isBlank(pa, a) && isBlank(pb, b) && pa < pb) {
            replace(pa, pb, "");
        } else {
            replace(a, b, "");
        }
    }
}

void JSONText::ensureContainer(const Path& path, char open) {
    for (std::size_t length = 1; length <= path.size(); ++length) {
        if (node(prefix(path, length))) continue;
        auto parent = node(prefix(path, length - 1));
        const std::string* key = path[length - 1].key();
        // Elements are never created, and members only go into objects.
        if (!parent || key == nullptr || !opens(bytes_, *parent, '{')) return;
        const bool last = length == path.size();
        std::string member = quoted(*key);
        member.append(": ").append(last && open == '[' ? "[]" : "{}");
        insertFirst(member, *parent);
    }
}

void JSONText::insertMember(std::string_view key, std::string_view value, const Path& path) {
    ensureContainer(path, '{');
    auto object = node(path);
    if (!object || !opens(bytes_, *object, '{')) return;
    std::string member = quoted(key);
    member.append(": ").append(quoted(value));
    insertFirst(member, *object);
}

void JSONText::insertElement(std::string_view element, const Path& path) {
    ensureContainer(path, '[');
    auto array = node(path);
    if (!array || !opens(bytes_, *array, '[')) return;
    insertFirst(element, *array);
}

bool JSONText::removeMember(std::string_view key, const Path& path,
                            std::optional<std::string_view> ifValue) {
    auto object = node(path);
    if (!object) return false;
    for (std::size_t i = 0; i < object->children.size(); ++i) {
        const Child& child = object->children[i];
        if (!child.key || *child.key != key) continue;
        if (ifValue) {
            auto current = decode(child.value);
            if (!current || !current->is_string() || current->get<std::string>() != *ifValue) {
                return false;
            }
        }
        remove(i, *object);
        return true;
    }
    return false;
}

void JSONText::removeElement(std::size_t index, const Path& path) {
    auto array = node(path);
    if (!array || !opens(bytes_, *array, '[')) return;
    remove(index, *array);
}

}  // namespace quillmeter
