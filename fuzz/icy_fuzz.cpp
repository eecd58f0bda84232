// Stream titles arrive from internet radio servers in ICY metadata packets,
// Base64 from online services and AirPlay senders. Checks the title
// extraction, the UTF-8 check (against a code-point decoder written
// separately), the ISO-8859-1 conversion and Base64 in both directions.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/player_ffmpeg.hpp"
#include "core/base64.hpp"
#include "core/charset.hpp"

namespace {

// Prints the input and aborts so the fuzzer keeps the case; the precision limits output to the
// view's length, since the view has no terminator, though printf still stops at an embedded NUL.
void fail(const char *what, std::string_view text) {
    std::fprintf(stderr, "icy_fuzz: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// Position of the first sequence that is not a well-formed code point other
// than a surrogate, U+FFFE or U+FFFF.
std::optional<std::size_t> reference_utf8_check(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
        } else {
            // Bytes 0x80-0xC1 and 0xF5-0xFF never start a sequence: continuation bytes, leads that
            // could only be overlong (C0, C1), or leads above U+10FFFF.
            return i;
        }
        if (i + length > text.size())
            return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return i;
            cp = cp << 6 | (c & 0x3F);
        }
        // Smallest code point each length may carry, indexed by length: E0 80 80 decodes to 0 and
        // is overlong, and F4 90 80 80 decodes to 0x110000 and is too large.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp == 0xFFFE || cp == 0xFFFF)
            return i;
        i += length;
    }
    return std::nullopt;
}

void check_utf8(std::string_view text) {
    // Both the verdict and the offset must match, nullopt meaning the whole text is well formed.
    if (charset_utf8_check(text) != reference_utf8_check(text))
        fail("UTF-8 check disagrees with the code-point decoder", text);
}

void check_latin1(std::string_view text) {
    if (text.empty())
        return;
    const auto converted = charset_iso_8859_1_to_utf8(text);
    if (!converted)
        fail("ISO-8859-1 conversion failed", text);
    if (charset_utf8_check(*converted))
        fail("conversion is not UTF-8", *converted);
    std::string back;
    // Reads the UTF-8 back by hand; the check above makes every byte at or above 0x80 a two-byte
    // lead, so ++i stays in range. For 0xE9 the conversion gives C3 A9, and (0xC3 & 3) << 6 |
    // (0xA9 & 0x3F) is 0xE9 again.
    for (std::size_t i = 0; i < converted->size(); ++i) {
        const auto c = static_cast<unsigned char>((*converted)[i]);
        if (c < 0x80) {
            back += static_cast<char>(c);
        } else {
            const auto next = static_cast<unsigned char>((*converted)[++i]);
            back += static_cast<char>((c & 0x03) << 6 | (next & 0x3F));
        }
    }
    if (back != text)
        fail("conversion does not read back", text);
}

void check_title(std::string_view packet) {
    const auto title = player_ffmpeg_icy_title(packet);
    constexpr std::string_view prefix = "StreamTitle='";
    if (title.has_value() != packet.starts_with(prefix))
        fail("title found without the prefix, or missed with it", packet);
    if (!title)
        return;
    // The raw title runs from after the prefix to the first "';", or to the end when there is
    // none.
    std::string_view raw = packet.substr(prefix.size());
    raw = raw.substr(0, raw.find("';"));
    if (charset_utf8_check(*title))
        fail("title is not UTF-8", *title);
    // Text that is already UTF-8 must pass through unchanged; other titles need only come out as
    // UTF-8.
    if (!charset_utf8_check(raw) && *title != raw)
        fail("a UTF-8 title was changed", packet);
}

void check_base64(std::string_view text) {
    const auto bytes = base64_decode(text);
    if (bytes) {
        // An accepted decoding needs whole groups of four and the size base64_decoded_size
        // predicts.
        if (text.size() % 4 != 0 || bytes->size() != base64_decoded_size(text))
            fail("decoded size", text);
        const auto again = base64_encode(*bytes);
        if (!bytes->empty() && (!again || base64_decode(*again) != bytes))
            fail("decoded bytes do not encode back", text);
        const std::size_t first_pad = text.find('=');
        // Padding may only fill the last two places: in "QQ==" the first '=' is at 2 and passes,
        // while "Q===" puts it at 1 and fails.
        if (first_pad != std::string_view::npos && first_pad + 2 < text.size())
            fail("padding accepted before the last two places", text);
    }
    if (!text.empty()) {
        // Any non-empty bytes, not just valid Base64, must encode to the predicted size and decode
        // to themselves.
        const auto encoded = base64_encode(text);
        if (!encoded || encoded->size() != base64_encoded_size(text.size()))
            fail("encoded size", text);
        if (base64_decode(*encoded) != std::string(text))
            fail("encoding does not decode back", text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    check_title(text);
    check_utf8(text);
    check_latin1(text);
    check_base64(text);
    return 0;
}
