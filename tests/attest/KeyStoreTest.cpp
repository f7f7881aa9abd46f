#include <gtest/gtest.h>
#include <sys/stat.h>

#include "attest/KeyStore.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

using test::modeOf;

TEST(KeyStoreTest, KeyIsCreatedOnceAndFoundAgainByTag) {
    test::TempDir home;
    KeyStore store(home / "keys");
    auto first = store.loadOrCreateKey("quillmeter.proxy-key");
    ASSERT_TRUE(first.ok()) << first.error().description;
    auto again = KeyStore(home / "keys").loadOrCreateKey("quillmeter.proxy-key");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*Crypto::p256PublicPoint(first->get()), *Crypto::p256PublicPoint(again->get()));
    EXPECT_EQ(modeOf(home / "keys"), 0700u);
    EXPECT_EQ(modeOf(store.keyPath("quillmeter.proxy-key")), 0600u);

    auto sig = Crypto::signSHA256(first->get(), "hello");
    ASSERT_TRUE(sig.ok());
    auto pub = Crypto::p256FromPoint(*Crypto::p256PublicPoint(first->get()));
    ASSERT_TRUE(pub);
    EXPECT_TRUE(Crypto::verifySHA256(pub->get(), "hello", *sig));
    EXPECT_FALSE(Crypto::verifySHA256(pub->get(), "hellO", *sig));
}

TEST(KeyStoreTest, TagsCannotLeaveTheStore) {
    test::TempDir home;
    KeyStore store(home / "keys");
    for (const char* tag : {"../escape", "a/b+c==", "/abs", ".hidden", ""}) {
        EXPECT_EQ(store.keyPath(tag).parent_path(), home / "keys") << tag;
        EXPECT_EQ(store.itemPath(tag).parent_path(), home / "keys") << tag;
    }
    ASSERT_TRUE(store.writeItem("a/b", "x").ok());
    EXPECT_EQ(**store.readItem("a/b"), "x");
    EXPECT_EQ(modeOf(store.itemPath("a/b")), 0600u);
    EXPECT_FALSE(store.readItem("missing")->has_value());
    EXPECT_FALSE(store.loadKey("missing")->has_value());
}

TEST(KeyStoreTest, CorruptKeyFileIsAnError) {
    test::TempDir home;
    KeyStore store(home / "keys");
    ASSERT_TRUE(store.open().ok());
    home.write("keys/" + store.keyPath("t").filename().string(), "garbage");
    EXPECT_FALSE(store.loadKey("t").ok());
    EXPECT_FALSE(store.loadOrCreateKey("t").ok());
}

TEST(CryptoTest, Base64RoundTripAndStrictDecoding) {
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x10"}) {
        EXPECT_EQ(Crypto::fromBase64(Crypto::base64(s)), s);
    }
    EXPECT_EQ(Crypto::base64("foobar"), "Zm9vYmFy");
    for (const char* bad : {"Zm9", "Zm9v\n", "Zm-v", "Zh==", "Z===", "====x"}) {
        EXPECT_FALSE(Crypto::fromBase64(bad)) << bad;
    }
}

}  // namespace
}  // namespace quillmeter
