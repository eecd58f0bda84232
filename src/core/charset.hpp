#pragma once
// UTF-8 well-formedness and ISO-8859-1 conversion, for stream titles that
// internet radio servers send in either.

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

// None when the whole text is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF, neither U+FFFE nor U+FFFF); else the
// position of the first byte of the offending sequence.
std::optional<std::size_t> charset_utf8_check(std::string_view text);
// The UTF-8 form of an ISO-8859-1 text; none (with a line on standard error)
// when the text is empty or the conversion fails.
std::optional<std::string> charset_iso_8859_1_to_utf8(std::string_view text);

// The longest beginning of text of at most max_bytes that does not end
// inside a multi-byte UTF-8 sequence, so that a cut well-formed text stays
// well-formed.
std::string_view charset_utf8_prefix(std::string_view text, std::size_t max_bytes);

// Copies text into a fixed NUL-terminated field, cut to its capacity - 1 at a
// character boundary; the rest of the field is zeroed.
template <std::size_t N> void charset_copy_text(std::array<char, N> &field, std::string_view text) {
    static_assert(N > 0);
    const std::string_view cut = charset_utf8_prefix(text, N - 1);
    if (!cut.empty())
        std::memcpy(field.data(), cut.data(), cut.size());
    std::memset(field.data() + cut.size(), 0, N - cut.size());
}
