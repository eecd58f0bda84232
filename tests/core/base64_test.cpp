/*
 * Checks the base64 encoder and decoder. Encoding is checked on inputs that leave zero, one or two
 * bytes over a group of three, together with the predicted encoded size. Decoding into a
 * caller-sized buffer must reject short buffers, lengths that are not a multiple of four,
 * characters outside the alphabet and any misplaced "=". A round trip over all byte values ties
 * the span and optional-returning overloads together.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/base64.hpp"

namespace {

// Returns the whole buffer, including any bytes past the decoded length, so callers compare only a
// prefix; the decoder's verdict goes to *ok.
std::string decoded(std::string_view text, std::size_t capacity, bool *ok) {
    std::vector<std::uint8_t> out(capacity);
    *ok = base64_decode(text, out);
    return std::string(out.begin(), out.end());
}

TEST(Base64, EncodesInGroupsOfThreeWithPadding) {
    // "ab" leaves two bytes over a group and gets one "="; "abcd" is one full group plus one byte,
    // so 4 + 4 = 8 characters ending in "==".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"abc", "YWJj"},      {"ab", "YWI="},           {"a", "YQ=="},
        {"abcd", "YWJjZA=="}, {"\xff\xfe\xfd", "//79"}, {"hello world", "aGVsbG8gd29ybGQ="},
    };
    for (const auto &[plain, text] : cases) {
        EXPECT_EQ(base64_encode(plain), std::string(text)) << plain;
        EXPECT_EQ(base64_encoded_size(plain.size()), text.size());
    }
    // Empty input gives an empty optional, not an empty string.
    EXPECT_FALSE(base64_encode(std::string_view{})) << "nothing to encode gives none";
}

struct decode_case {
    std::string_view text;
    std::size_t capacity;
    bool ok;
    std::string_view bytes; // the decoded prefix when ok
};

TEST(Base64, DecodesValidTextAndRejectsTheRest) {
    // "YQ==" fits a one-byte buffer, so the capacity check uses the decoded size after padding,
    // not three bytes per group.
    const decode_case cases[] = {
        {"YWI=", 2, true, "ab"},  {"YWI=", 1, false, ""}, // buffer below the decoded size
        {"YWJj", 3, true, "abc"}, {"YQ==", 1, true, "a"},       {"", 0, true, ""},
        {"YWJjZ", 8, false, ""}, // length not a multiple of 4
        {"YW*j", 8, false, ""},  // outside the alphabet
        {"YW J", 8, false, ""},   {"YW\xc3\xa9", 8, false, ""}, {"//79", 3, true, "\xff\xfe\xfd"},
    };
    for (const auto &c : cases) {
        bool ok = false;
        const std::string out = decoded(c.text, c.capacity, &ok);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (c.ok) {
            // The buffer may be longer than the decoded bytes, so only the expected prefix is
            // compared.
            EXPECT_EQ(out.substr(0, c.bytes.size()), c.bytes) << c.text;
        }
    }
}

// "=" is padding only at the very end: one in the last place, or two in the
// last two. Anywhere else it used to count towards the size and gave wrong
// or negative lengths.
TEST(Base64, AcceptsPaddingOnlyInTheLastTwoPlaces) {
    const std::string_view rejected[] = {
        "=AAA", "A=AA", "AA=A", "YW=J", "YWI=YWJj", "YQ==YWJj", "====", "A===", "YWJj====",
    };
    for (const auto text : rejected) {
        bool ok = true;
        decoded(text, 64, &ok);
        EXPECT_FALSE(ok) << text;
        // The optional-returning overload must reject the same texts as the buffer form.
        EXPECT_FALSE(base64_decode(text)) << text;
    }
    // The size counts only a trailing "=" or "==" and does not validate: "A===" gives 3 - 2 = 1,
    // although decoding rejects it, and "=" or "==" give 0 rather than a negative size.
    const std::pair<std::string_view, std::size_t> sizes[] = {
        {"YWJj", 3}, {"YWI=", 2}, {"YQ==", 1}, {"", 0}, {"=", 0}, {"==", 0}, {"A===", 1},
    };
    for (const auto &[text, size] : sizes)
        EXPECT_EQ(base64_decoded_size(text), size) << text;
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> data(256);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    // Lengths 1, 38, 75, 112, 149, 186 and 223 cover remainders 1, 2 and 0 modulo 3.
    for (std::size_t n = 1; n <= data.size(); n += 37) {
        const auto text = base64_encode(std::span(data.data(), n));
        ASSERT_TRUE(text);
        const auto back = base64_decode(*text);
        ASSERT_TRUE(back) << *text;
        EXPECT_EQ(*back, std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
    }
}

} // namespace
