#include <gtest/gtest.h>

#include "setup/JSONText.h"

namespace quillmeter {
namespace {

using Path = JSONText::Path;

std::string insertedMember(const std::string& doc, const Path& path) {
    JSONText text(doc);
    text.insertMember("k", "v", path);
    return text.text();
}

TEST(JSONTextTest, InsertionFollowsTheLayoutOfTheContainer) {
    struct Case {
        const char* name;
        std::string doc;
        Path path;
        std::string expected;
    };
    const Case cases[] = {
        {"empty root", "{}", {}, "{\n  \"k\": \"v\"\n}"},
        {"empty root with space inside", "{ \n }\n", {}, "{\n  \"k\": \"v\"\n}\n"},
        {"one per line at four spaces",
         "{\n    \"a\": 1,\n    \"b\": 2\n}",
         {},
         "{\n    \"k\": \"v\",\n    \"a\": 1,\n    \"b\": 2\n}"},
        {"on one line", "{\"a\":  1, \"b\": 2}", {}, "{\"k\": \"v\", \"a\":  1, \"b\": 2}"},
        {"first member after the bracket on its line",
         "{ \"a\": 1,\n  \"b\": 2\n}",
         {},
         "{ \"k\": \"v\", \"a\": 1,\n  \"b\": 2\n}"},
        {"empty object indented by four",
         "{\n    \"a\": {}\n}",
         {"a"},
         "{\n    \"a\": {\n        \"k\": \"v\"\n    }\n}"},
        {"tabs", "{\n\t\"a\": {}\n}", {"a"}, "{\n\t\"a\": {\n\t\t\"k\": \"v\"\n\t}\n}"},
        {"missing objects are created",
         "{\n  \"x\": 1\n}",
         {"a", "b"},
         "{\n  \"a\": {\n    \"b\": {\n      \"k\": \"v\"\n    }\n  },\n  \"x\": 1\n}"},
        {"line feeds only, also in CRLF files",
         "{\r\n  \"a\": 1\r\n}\r\n",
         {},
         "{\r\n  \"k\": \"v\",\n  \"a\": 1\r\n}\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(insertedMember(c.doc, c.path), c.expected) << c.name;
    }
}

TEST(JSONTextTest, InsertionNeverWritesIntoWhatIsNotAnObject) {
    for (std::string doc : {"{\"a\": 5}", "{\"a\": \"xy\"}", "{\"a\": [1]}", "[]", "{\"a\": {},}",
                            "{} x", "// c\n{}", "{\"a\": 1 /* c */}"}) {
        EXPECT_EQ(insertedMember(doc, {"a"}), doc) << doc;
    }
    JSONText notArray("{\"a\": {}}");
    notArray.insertElement("1", {"a"});
    EXPECT_EQ(notArray.text(), "{\"a\": {}}");
    JSONText array("{\"a\": [ ]}");
    array.insertElement("1", {"a"});
    EXPECT_EQ(array.text(), "{\"a\": [\n  1\n]}");
}

TEST(JSONTextTest, RemovalTakesTheSeparatorAndWholeLines) {
    struct Case {
        const char* name;
        std::string doc;
        const char* key;
        std::string expected;
    };
    const Case cases[] = {
        {"last of several on lines", "{\n  \"a\": 1,\n  \"b\": 2\n}", "b", "{\n  \"a\": 1\n}"},
        {"first of several on lines", "{\n  \"a\": 1,\n  \"b\": 2\n}", "a", "{\n  \"b\": 2\n}"},
        {"middle", "{\"a\": 1, \"b\": 2, \"c\": 3}", "b", "{\"a\": 1, \"c\": 3}"},
        {"first of several inline", "{\"a\": 1,  \"b\": 2}", "a", "{\"b\": 2}"},
        {"the only member", "{\n  \"a\": 1\n}", "a", "{}"},
        {"first key of duplicates", "{\"a\": 1, \"a\": 2}", "a", "{\"a\": 2}"},
    };
    for (const Case& c : cases) {
        JSONText text(c.doc);
        EXPECT_TRUE(text.removeMember(c.key, {})) << c.name;
        EXPECT_EQ(text.text(), c.expected) << c.name;
    }

    JSONText guarded("{\"a\": \"x\", \"a\": \"y\"}");
    EXPECT_FALSE(guarded.removeMember("a", {}, "y"));  // only the first "a" is looked at
    EXPECT_FALSE(guarded.removeMember("b", {}));
    EXPECT_TRUE(guarded.removeMember("a", {}, "x"));
    EXPECT_EQ(guarded.text(), "{\"a\": \"y\"}");

    JSONText elements("[\n  1,\n  [2],\n  3\n]");
    elements.removeElement(1, {});
    elements.removeElement(7, {});
    EXPECT_EQ(elements.text(), "[\n  1,\n  3\n]");
}

TEST(JSONTextTest, LookupAndScanning) {
    const JSONText text(
        "{\"\\u0065nv\": 1, \"env\": {\"x\": [true, \"s\\\"q\", {}]}, \"n\": -1.5e3}");
    ASSERT_TRUE(text.parse().has_value());
    auto x = text.node({"env", "x"});
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(x->children.size(), 3u);
    EXPECT_EQ(text.text().substr(x->children[1].value.start,
                                 x->children[1].value.end - x->children[1].value.start),
              "\"s\\\"q\"");
    // A key is compared as written: the escaped spelling is not the plain key.
    EXPECT_EQ(text.decode(*text.node({"env"}))->size(), 1u);
    EXPECT_TRUE(text.node({"\\u0065nv"}).has_value());
    EXPECT_FALSE(text.node({"env", "x", JSONText::Step::index(3)}).has_value());
    EXPECT_FALSE(text.node({"env", JSONText::Step::index(0)}).has_value());
    EXPECT_TRUE(text.isEmpty({"env", "x", JSONText::Step::index(2)}));
    EXPECT_FALSE(text.isEmpty({"n"}));  // a scalar is no empty container
    EXPECT_EQ(text.values({"env", "x"}),
              (std::vector<nlohmann::json>{true, "s\"q", nlohmann::json::object()}));
    EXPECT_TRUE(text.values({"env"}).empty());

    for (const char* bad : {"", "{", "{\"a\": 1,}", "[1,]", "{\"a\" 1}", "{\"a\": 1} x", "\"open",
                            "{\"a\": 1}}", "[1 2]", "{,}"}) {
        EXPECT_FALSE(JSONText(bad).parse().has_value()) << bad;
    }
    EXPECT_FALSE(JSONText(std::string(10000, '[') + std::string(10000, ']')).parse());
    EXPECT_EQ(JSONText("[nul]").values({}), std::vector<nlohmann::json>{nullptr});
}

}  // namespace
}  // namespace quillmeter
