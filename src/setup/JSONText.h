#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmeter {

// Edits a JSON document as text. Values are located by byte position instead of being
// rebuilt from a tree, so an insertion or a removal changes only the bytes it must: the
// rest of the document keeps its indentation, spacing, member order, number spellings,
// string escapes and line ends.
//
// New members and elements always become the first entry of their container, laid out like
// their neighbours: on a line of their own at the same indentation when the entries stand
// one per line, inline followed by ", " otherwise. Removals take the entry with its
// separator, and whole lines when the entry stood on lines of its own. Inserted line ends
// are always a single line feed.
//
// The scanner is lenient (a scalar is any run of bytes up to a delimiter) but refuses
// trailing commas, comments and anything after the root value; a document it cannot scan
// has no nodes, and then no edit applies. Callers check results with the strict parser.
class JSONText {
  public:
    struct Child;

    // A located value: [start, end) are byte indexes of the whole value, from "{", "[", the
    // opening quote or the scalar's first byte to one past its last byte.
    struct Node {
        std::size_t start = 0;
        std::size_t end = 0;
        // Members of an object or elements of an array, in document order. Empty for
        // scalars, strings and empty containers.
        std::vector<Child> children;
    };

    struct Child {
        // For an object member, the key exactly as written between its quotes (escapes are
        // not decoded); none for an array element.
        std::optional<std::string> key;
        // The key's opening quote for a member, the value's first byte for an element.
        std::size_t start = 0;
        Node value;
    };

    // One step of a path: an object member by key, or an array element by index. A text
    // literal is a key step.
    class Step {
      public:
        Step(const char* key) : step_(std::string(key)) {}
        Step(std::string key) : step_(std::move(key)) {}
        static Step index(std::size_t i) { return Step(i); }

        const std::string* key() const { return std::get_if<std::string>(&step_); }
        const std::size_t* index() const { return std::get_if<std::size_t>(&step_); }

      private:
        explicit Step(std::size_t i) : step_(i) {}
        std::variant<std::string, std::size_t> step_;
    };
    using Path = std::vector<Step>;

    explicit JSONText(std::string text) : bytes_(std::move(text)) {}

    // The document as it stands after the edits so far.
    const std::string& text() const { return bytes_; }

    // The root value, or none unless the whole document is one value surrounded only by
    // white space.
    std::optional<Node> parse() const;
    // The value at `path`, or none when any step misses.
    std::optional<Node> node(const Path& path) const;
    // The elements of the array at `path`, each parsed strictly on its own; an element that
    // does not parse is null. Not an array, or not found: empty.
    std::vector<nlohmann::json> values(const Path& path) const;
    // True when the value at `path` is an object or array with no entries. Scalars and
    // strings are not containers and are never empty.
    bool isEmpty(const Path& path) const;
    // The strict parse of one located value; none when it does not parse.
    std::optional<nlohmann::json> decode(const Node& node) const;

    // Inserts the member "key": "value" (both written as JSON strings) as the first member of
    // the object at `path`, creating missing objects on the way. Does nothing when the path
    // cannot be made to lead to an object.
    void insertMember(std::string_view key, std::string_view value, const Path& path);
    // Inserts `element` (JSON text) as the first element of the array at `path`, creating
    // missing containers on the way (the last one an array).
    void insertElement(std::string_view element, const Path& path);
    // Removes the first member named `key` of the object at `path`. With `ifValue`, only when
    // that member's value is the text `ifValue` (later members of the same key are not looked
    // at). True when a member was removed.
    bool removeMember(std::string_view key, const Path& path,
                      std::optional<std::string_view> ifValue = std::nullopt);
    // Removes element `index` of the array at `path`, if there is one.
    void removeElement(std::size_t index, const Path& path);

    // The JSON string literal of `text`: quotes, reverse solidi and control characters
    // escaped, "/" and non-ASCII characters written as they are.
    static std::string quoted(std::string_view text);

    // Layout helpers, public for tests.
    // The blanks (spaces and tabs) that open the line holding byte `n`.
    std::string lineIndent(std::size_t n) const;
    // True when every byte of [a, b) is a space or a tab.
    bool isBlank(std::size_t a, std::size_t b) const;

  private:
    std::optional<Node> value(std::size_t& pos, int depth) const;
    std::optional<Node> string(std::size_t& pos) const;
    void skipSpace(std::size_t& pos) const;
    std::size_t lineStart(std::size_t n) const;
    std::string indentUnit() const;

    void ensureContainer(const Path& path, char open);
    void insertFirst(std::string_view entry, const Node& container);
    void remove(std::size_t index, const Node& container);
    void replace(std::size_t from, std::size_t to, std::string_view with);

    std::string bytes_;
};

}  // namespace quillmeter
