/*
 * Checks that text is well-formed UTF-8, cuts text at a character boundary, and converts
 * ISO-8859-1 to UTF-8 through iconv. The check walks the text one sequence at a time with
 * sequence_at, stopping at the first sequence that fails. The conversion holds its iconv
 * descriptor in a unique_ptr whose deleter closes it on every return path, and it writes each
 * failure to standard error.
 */
#include "core/charset.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr const char *iso_8859_1 = "ISO-8859-1";
constexpr const char *utf_8 = "UTF-8";

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed sequence starting at i, or 0.
std::size_t sequence_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) -> unsigned char {
        // Reads past the end give 0, which is not a continuation byte, so a sequence cut short by
        // the end of the text is rejected.
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0) {
        // Lead bytes 0xC0 and 0xC1 could only encode code points below 0x80, which already fit in
        // one byte.
        if (lead == 0xC0 || lead == 0xC1 || !continuation(byte(1)))
            return 0;
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        const unsigned char second = byte(1);
        if (!continuation(second) || !continuation(byte(2)))
            return 0;
        if (lead == 0xE0 && second < 0xA0)
            return 0; // overlong
        if (lead == 0xED && second >= 0xA0)
            return 0; // surrogates
        if (lead == 0xEF && second == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF))
            return 0; // U+FFFE, U+FFFF
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        const unsigned char second = byte(1);
        // Lead bytes 0xF5 and above would encode code points beyond U+10FFFF.
        if (lead > 0xF4 || !continuation(second) || !continuation(byte(2)) ||
            !continuation(byte(3)))
            return 0;
        if (lead == 0xF0 && second < 0x90)
            return 0; // overlong
        if (lead == 0xF4 && second > 0x8F)
            return 0; // above U+10FFFF
        return 4;
    }
    // Stray continuation bytes 0x80 to 0xBF, and lead bytes 0xF8 and above, end up here.
    return 0;
}

struct iconv_closer {
    void operator()(void *cd) const {
        if (iconv_close(static_cast<iconv_t>(cd)) != 0)
            std::fprintf(stderr, "iconv_close failed: %s\n", std::strerror(errno));
    }
};
using iconv_handle = std::unique_ptr<void, iconv_closer>;

} // namespace

std::optional<std::size_t> charset_utf8_check(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = sequence_at(text, i);
        // For example, the bytes 'a', 0xC3, '(' return 1, because the byte after 0xC3 is not a
        // continuation byte.
        if (n == 0)
            return i;
        i += n;
    }
    return std::nullopt;
}

std::string_view charset_utf8_prefix(std::string_view text, std::size_t max_bytes) {
    // A text that already fits is returned whole without any scan.
    if (text.size() <= max_bytes)
        return text;
    std::size_t n = max_bytes;
    // Back to the lead byte of the sequence the cut falls into; a sequence
    // that ends exactly at the cut is kept whole.
    while (n > 0 && continuation(static_cast<unsigned char>(text[n])))
        --n;
    // For example, cutting 'a' 0xC3 0xA9 at 2: text[2] is a continuation byte, so n drops to 1 and
    // only 'a' is kept. A text that starts with continuation bytes can come out empty.
    return text.substr(0, n);
}

std::optional<std::string> charset_iso_8859_1_to_utf8(std::string_view text) {
    if (text.empty()) {
        std::fprintf(stderr, "Input string is empty.\n");
        return std::nullopt;
    }
    // On failure iconv_open returns (iconv_t)-1, and errno then tells an unsupported conversion
    // (EINVAL) apart from other failures.
    const iconv_t raw = iconv_open("UTF-8//TRANSLIT//IGNORE", iso_8859_1);
    if (raw == reinterpret_cast<iconv_t>(-1)) {
        if (errno == EINVAL)
            std::fprintf(stderr, "Conversion from '%s' to '%s' not supported\n", iso_8859_1, utf_8);
        else
            std::fprintf(stderr, "Initialization failure: %s\n", std::strerror(errno));
        return std::nullopt;
    }
    // From here on, iconv_closer closes the descriptor however the function returns.
    iconv_handle converter(raw);
    // Every ISO-8859-1 character takes at most two bytes in UTF-8.
    std::vector<char> input(text.begin(), text.end());
    std::string output(2 * text.size(), '\0');
    char *in = input.data();
    std::size_t in_left = input.size();
    char *out = output.data();
    std::size_t out_left = output.size();
    // iconv advances in and out and lowers both counts as it goes, so out - output.data() is how
    // many bytes were written.
    if (iconv(raw, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1)) {
        // errno is saved because the fprintf calls below may change it.
        const int error = errno;
        std::fprintf(
            stderr, "iconv failed: in string '%.*s', length %d, out string '%.*s', length %d\n",
            static_cast<int>(in_left), in, static_cast<int>(in_left),
            static_cast<int>(out - output.data()), output.data(), static_cast<int>(out_left));
        switch (error) {
        case EINVAL:
            std::fprintf(stderr, "Incomplete multibyte sequence.\n");
            break;
        case EILSEQ:
            std::fprintf(stderr, "Invalid multibyte sequence.\n");
            break;
        case E2BIG:
            std::fprintf(stderr, "No more room.\n");
            break;
        default:
            std::fprintf(stderr, "Error: %s.\n", std::strerror(error));
            break;
        }
        return std::nullopt;
    }
    // Trims the unused part of the two-bytes-per-character reserve. For example, "caf" followed by
    // byte 0xE9 is 4 bytes in and 5 bytes out.
    output.resize(static_cast<std::size_t>(out - output.data()));
    return output;
}
