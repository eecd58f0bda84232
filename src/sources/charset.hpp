#pragma once
// UTF-8 well-formedness and ISO-8859-1 conversion, for stream titles that
// internet radio servers send in either.

#include <cstddef>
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
