/*
 * Checks UTF-8 validation, ISO-8859-1 to UTF-8 conversion and cutting UTF-8 text to a byte limit.
 * The validator must report the index of the first offending byte for overlong forms, surrogates,
 * noncharacters, code points above U+10FFFF, stray continuation bytes and truncated sequences.
 * Every prefix that the cutter produces must itself pass the validator, which ties the two
 * functions together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/charset.hpp"

namespace {

struct utf8_case {
    std::string_view text;
    // Index of the first offending byte, or nullopt when the whole text is valid.
    std::optional<std::size_t> offending;
};

TEST(Charset, Utf8CheckFindsTheFirstOffendingByte) {
    // In "ok\xc3\xa9\xe9x" the valid two-byte sequence occupies indices 2 and 3, so the lone
    // Latin-1 byte at index 4 is reported. Errors inside a sequence, such as the surrogate after
    // "x", are reported at the sequence's lead byte.
    const utf8_case cases[] = {
        {"plain ascii", std::nullopt},
        {"caf\xc3\xa9", std::nullopt},      // U+00E9
        {"\xe2\x82\xac", std::nullopt},     // U+20AC
        {"\xf0\x9f\x8e\xb5", std::nullopt}, // U+1F3B5
        {"\xf4\x8f\xbf\xbf", std::nullopt}, // U+10FFFF
        {"\xef\xbf\xbd", std::nullopt},     // U+FFFD is allowed
        {"", std::nullopt},
        {"ab\xc3", 2},   // lead at the end
        {"\xc0\x80", 0}, // overlong NUL
        {"\xc1\xbf", 0},
        {"x\xed\xa0\x80", 1},    // surrogate
        {"\xef\xbf\xbf", 0},     // U+FFFF
        {"\xef\xbf\xbe", 0},     // U+FFFE
        {"\xe0\x9f\xbf", 0},     // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", 0}, // overlong four-byte form
        {"\xf4\x90\x80\x80", 0}, // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"\x80", 0},            // continuation without a lead
        {"ok\xc3\xa9\xe9x", 4}, // Latin-1 after valid UTF-8
        {"\xe2\x82", 0},        // cut short
    };
    for (const auto &c : cases)
        EXPECT_EQ(charset_utf8_check(c.text), c.offending) << testing::PrintToString(c.text);
}

TEST(Charset, ConvertsIso88591ToUtf8) {
    // Each byte of 0x80 or above becomes two bytes, for example 0xE9 becomes C3 A9.
    EXPECT_EQ(charset_iso_8859_1_to_utf8("\xe9"), std::string("\xc3\xa9"));
    EXPECT_EQ(charset_iso_8859_1_to_utf8("Caf\xe9 M\xfcller \xff"),
              std::string("Caf\xc3\xa9 M\xc3\xbcller \xc3\xbf"));
    EXPECT_EQ(charset_iso_8859_1_to_utf8("ascii"), std::string("ascii"));
    // Stderr is captured so that the exact message printed for empty input is checked along with
    // the empty result.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(charset_iso_8859_1_to_utf8(""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Input string is empty.\n");
    // Every byte value converts, and the result is well-formed.
    std::string all;
    // Starting at 1 leaves out NUL; the 127 bytes below 0x80 stay one byte and the 128 above
    // become two, giving 127 + 256 = 383.
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    const auto converted = charset_iso_8859_1_to_utf8(all);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->size(), 127u + 2u * 128u);
    EXPECT_FALSE(charset_utf8_check(*converted));
}

TEST(Charset, PrefixNeverEndsInsideASequence) {
    const struct {
        std::string_view text;
        std::size_t max;
        std::string_view prefix;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"Z\xc3\xbcrich", 2, "Z"},         // the cut falls inside U+00FC
        {"Z\xc3\xbcrich", 3, "Z\xc3\xbc"}, // the sequence ends at the cut
        {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
        {"\xf0\x9f\x8e\xb5", 3, ""},
        {"\xf0\x9f\x8e\xb5", 0, ""},
    };
    for (const auto &c : cases) {
        // A cut that would split a sequence backs off to the sequence's start, so two euro signs
        // cut at 5 keep only the first three bytes.
        const std::string_view cut = charset_utf8_prefix(c.text, c.max);
        EXPECT_EQ(cut, c.prefix) << testing::PrintToString(c.text) << " at " << c.max;
        EXPECT_FALSE(charset_utf8_check(cut));
    }
    std::array<char, 4> field{};
    // Filling the field with 'x' first proves that the terminator is really written. A four-byte
    // field holds three bytes plus NUL: "a" and one "é" fill those three, and the second "é" is
    // dropped whole.
    field.fill('x');
    charset_copy_text(field, "a\xc3\xa9\xc3\xa9");
    EXPECT_EQ(std::string(field.data()), "a\xc3\xa9");
    EXPECT_EQ(field[3], '\0');
}

} // namespace
