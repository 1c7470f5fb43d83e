/*
 * Checks the text helpers and the crypto helpers. The text helpers cover UTF-8 repair and
 * validation, counting and cutting by scalar value, percent decoding and placeholder formatting.
 * The crypto helpers cover SHA-256, base64 in both alphabets and random bytes.
 */
#include <gtest/gtest.h>

#include "support/crypto.h"
#include "support/text.h"

namespace pvl {
namespace {

TEST(Text, Utf8LossyReplacesEachMaximalInvalidSubsequence) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA4", "\xC3\xA4"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // A truncated three-byte sequence is one replacement, not two.
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        // Overlong and surrogate encodings are invalid byte by byte.
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(text::utf8_lossy(in), out);
        // Each case either needs no repair and maps to itself, or differs from its output. So
        // is_valid_utf8 must be true exactly when utf8_lossy leaves the text unchanged.
        EXPECT_EQ(text::is_valid_utf8(in), in == out);
    }
}

TEST(Text, CutCountsScalarValuesNotBytes) {
    // The limit counts scalar values, not bytes: "h" plus a two-byte sequence is 2 values but 3
    // bytes. A limit past the end returns the whole text, and 0 returns an empty string.
    EXPECT_EQ(text::cut_chars("h\xC3\xA4llo", 2), "h\xC3\xA4");
    EXPECT_EQ(text::cut_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(text::cut_chars("short", 300), "short");
    EXPECT_EQ(text::cut_chars("abc", 0), "");
    EXPECT_EQ(text::count_chars("h\xC3\xA4llo"), 5u);
}

TEST(Text, PercentDecodeAndFormat) {
    // A '%' not followed by two hex digits, as in %zz and the trailing %4, is kept as written. Hex
    // digits may be lower case.
    EXPECT_EQ(text::percent_decode("a%20b%2Fc%zz%4"), "a b/c%zz%4");
    EXPECT_EQ(text::percent_decode("%e2%82%ac"), "\xE2\x82\xAC");
    EXPECT_EQ(text::format("Unable to open file: {}", {"gone"}), "Unable to open file: gone");
    // Placeholders are filled in order, and one left with no argument stays as {}.
    EXPECT_EQ(text::format("{} and {} and {}", {"a", "b"}), "a and b and {}");
}

TEST(Crypto, Sha256AndBase64) {
    EXPECT_EQ(crypto::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    crypto::Sha256 h;
    // The two updates feed one running hash, so the expected digest is that of "abc".
    h.update("ab");
    h.update("c");
    EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    EXPECT_EQ(crypto::base64_encode("client:secret"), "Y2omKI43ZpFnQ3UtnX==");
    // 0xFB 0xFF 0xBF splits into the 6-bit groups 62, 63, 62, 63, which the URL alphabet writes as
    // - and _. The standard decoder below refuses those characters. Without padding, two input
    // bytes give three characters.
    EXPECT_EQ(crypto::base64url_encode("\xFB\xFF\xBF"), "-_-_");
    EXPECT_EQ(crypto::base64url_encode("ab"), "YWI");
    EXPECT_EQ(crypto::base64url_encode("ab", true), "YWI=");
    EXPECT_EQ(crypto::base64_decode("Y2omKI43ZpFnQ3UtnX=="), "client:secret");
    EXPECT_EQ(crypto::base64url_decode("-_-_"), "\xFB\xFF\xBF");
    EXPECT_FALSE(crypto::base64_decode("-_-_"));
    EXPECT_FALSE(crypto::base64_decode("Y"));
    EXPECT_FALSE(crypto::base64_decode("YR"));  // leftover bits set

    auto a = crypto::random_bytes(32), b = crypto::random_bytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Two 32-byte draws are expected to differ; a repeat is vanishingly unlikely.
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace pvl
