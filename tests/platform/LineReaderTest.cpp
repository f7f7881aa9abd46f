#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/LineReader.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

// Every piece between line feeds, as an editor numbers lines; pieces across the reader's
// blocks come out whole; a line over the bound ends the reading.
TEST(LineReaderTest, GivesEveryLineWithinTheBound) {
    const std::string across(70000, 'x');  // longer than one block of the reader
    const struct {
        std::string bytes;
        std::vector<std::string> lines;
        bool tooLong = false;
    } cases[] = {
        {"", {}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\n\n", {"", ""}},
        {std::string(65535, 'y') + "\nz\n", {std::string(65535, 'y'), "z"}},
        {"a\n" + across + "\nb", {"a", across, "b"}},
        {"a\n" + across + "x\nb", {"a"}, true},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        dir.write("file", c.bytes);
        auto reader = LineReader::open(dir / "file", across.size());
        ASSERT_TRUE(reader);
        std::vector<std::string> lines;
        std::string line;
        Result<bool> more = true;
        while ((more = reader->next(line)) && *more) lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.bytes.substr(0, 20);
        EXPECT_EQ(!more, c.tooLong) << c.bytes.substr(0, 20);
    }
    EXPECT_FALSE(LineReader::open(dir / "missing", 10));
    EXPECT_FALSE(LineReader::open(dir.path(), 10));
}

}  // namespace
}  // namespace quillmeter
