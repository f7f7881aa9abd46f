#include <gtest/gtest.h>

#include <string>

#include "http/HeadSearch.h"

namespace quillmeter {
namespace {

TEST(HeadSearchTest, FindsTheBlankLineWhereverThePiecesSplitIt) {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody\r\n\r\n";
    const std::size_t end = request.find("\r\n\r\n");
    for (std::size_t piece = 1; piece <= request.size(); ++piece) {
        HeadSearch search;
        std::string buffer;
        std::optional<std::size_t> found;
        for (std::size_t at = 0; at < request.size() && !found; at += piece) {
            buffer += request.substr(at, piece);
            found = search.find(buffer);
        }
        EXPECT_EQ(found, end) << "pieces of " << piece;
        EXPECT_EQ(search.find(request), end);
    }
}

// A head that never ends, arriving a few bytes at a time, is looked at about once per byte:
// every search resumes three bytes before the end of what was already searched.
TEST(HeadSearchTest, AGrowingHeadIsSearchedInLinearTime) {
    HeadSearch search;
    std::string buffer;
    std::size_t looked = 0;
    for (int i = 0; i < 100'000; ++i) {
        buffer += "ab\r";
        std::size_t from = search.resumesAt();
        EXPECT_FALSE(search.find(buffer));
        looked += buffer.size() - from;
        ASSERT_EQ(search.resumesAt(), buffer.size() - 3);
    }
    EXPECT_LE(looked, 2 * buffer.size());
}

}  // namespace
}  // namespace quillmeter
