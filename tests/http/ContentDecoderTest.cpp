#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/ContentDecoder.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::TestUpstream;

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
}

// Feeds `encoded` in pieces of `step` bytes; answers what came out and whether it stayed sound.
std::pair<std::string, bool> decode(const std::string& encoded, std::size_t step) {
    ContentDecoder decoder;
    std::string out;
    bool sound = true;
    for (std::size_t at = 0; at < encoded.size(); at += step) {
        sound = decoder.feed(std::string_view(encoded).substr(at, step), [&](std::string_view d) {
            EXPECT_LE(d.size(), ContentDecoder::blockSize);
            out.append(d);
            return true;
        });
    }
    EXPECT_EQ(decoder.failed(), !sound);
    return {out, sound};
}

TEST(ContentDecoder, NamesTheCodingsItUndoes) {
    for (const char* yes : {"gzip", "GZip", " gzip ", "x-gzip", "deflate", "Deflate"})
        EXPECT_TRUE(ContentDecoder::decodes(yes)) << yes;
    for (const char* no : {"", "identity", "br", "zstd", "gzip, br", "gzip,gzip", "gzipx"})
        EXPECT_FALSE(ContentDecoder::decodes(no)) << no;
}

TEST(ContentDecoder, DecodesGzipAndZlibCutAnywhere) {
    const std::vector<std::string> plain = {"{\"usage\":", std::string(70000, 'x'), "}\n"};
    const std::string gzip = joined(TestUpstream::compressed(plain));
    const std::string zlib = joined(TestUpstream::compressed(plain, true));
    struct Case {
        const char* name;
        std::string encoded;
        std::string expected;
        bool sound;
    };
    const Case cases[] = {
        {"gzip", gzip, joined(plain), true},
        {"zlib", zlib, joined(plain), true},
        {"two gzip members", gzip + joined(TestUpstream::compressed({"more"})),
         joined(plain) + "more", true},
        {"bytes after the stream are ignored", gzip + std::string("\0\0junk", 6), joined(plain),
         true},
        {"truncated: what arrived", gzip.substr(0, gzip.size() - 8), joined(plain), true},
        {"not compressed", "{\"usage\":{}}", "", false},
        {"raw deflate", joined(TestUpstream::compressed(plain, true)).substr(2), "", false},
        {"corrupt in the middle", gzip.substr(0, 40) + std::string(40, '\xff') + gzip.substr(80),
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t step : {c.encoded.size(), std::size_t{7}, std::size_t{1}}) {
            auto [out, sound] = decode(c.encoded, step);
            EXPECT_EQ(sound, c.sound) << step;
            if (c.sound) {
                EXPECT_EQ(out, c.expected) << step;
            }
        }
    }
}

TEST(ContentDecoder, HandsOnBoundedBlocksAndStopsWhenTheReaderHasEnough) {
    // 64 MiB of zeros in about 64 KiB: decoded block by block, never held whole.
    const std::string bomb = joined(TestUpstream::compressed({std::string(64 << 20, '\0')}));
    ASSERT_LT(bomb.size(), 1u << 20);
    ContentDecoder decoder;
    std::size_t blocks = 0, total = 0;
    EXPECT_TRUE(decoder.feed(bomb, [&](std::string_view d) {
        ++blocks;
        total += d.size();
        EXPECT_LE(d.size(), ContentDecoder::blockSize);
        return total < 100'000;
    }));
    EXPECT_GE(total, 100'000u);
    EXPECT_LE(total, 100'000u + ContentDecoder::blockSize);
    EXPECT_EQ(blocks, (total + ContentDecoder::blockSize - 1) / ContentDecoder::blockSize);
}

}  // namespace
}  // namespace quillmeter
