/*
 * Encodes bytes to Base64 text and decodes it back, using one 64-character alphabet and a reverse
 * table built from it at compile time. Encoding packs three bytes into a 24-bit group and emits
 * four 6-bit indices; a last group of one or two bytes is finished with '='. Decoding first checks
 * the length, the alphabet and the room in out for the whole text. Only then does it unpack groups
 * of four characters, so out is written only once every check has passed.
 */
#include "core/base64.hpp"

#include <array>

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table from '+' (43) to 'z' (122); 0xFF marks a character outside
// the alphabet.
constexpr char reverse_first = '+';
// Inverts the alphabet at compile time. For example, '+' is index 62 and lands in table[0], and
// 'z' is index 51 and lands in table[79].
constexpr std::array<std::uint8_t, 80> reverse = [] {
    std::array<std::uint8_t, 80> table{};
    table.fill(0xFF);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<std::size_t>(alphabet[i] - reverse_first)] = static_cast<std::uint8_t>(i);
    return table;
}();

std::uint8_t value_of(char c) {
    // The unsigned cast keeps bytes above 127 from going negative; anything below '+' or past 'z'
    // maps to 0xFF.
    const int index = static_cast<unsigned char>(c) - reverse_first;
    if (index < 0 || index >= static_cast<int>(reverse.size()))
        return 0xFF;
    return reverse[static_cast<std::size_t>(index)];
}

std::size_t padding_of(std::string_view text) {
    std::size_t pad = 0;
    // Counts at most two trailing '='. Any further '=' remains in the body, where the alphabet
    // check rejects it.
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    return pad;
}

} // namespace

std::size_t base64_encoded_size(std::size_t n) {
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and 3 bytes give 4.
    return (n + 2) / 3 * 4;
}

std::optional<std::string> base64_encode(std::span<const std::uint8_t> data) {
    if (data.empty())
        return std::nullopt;
    std::string out;
    out.reserve(base64_encoded_size(data.size()));
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t group = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 |
                                    std::uint32_t{data[i + 2]};
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += alphabet[group >> 6 & 63];
        out += alphabet[group & 63];
    }
    // One or two bytes are left over. For example, the single byte 'M' gives "TQ==", while two
    // bytes fill a third character and add one '='.
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        if (rest == 2)
            group |= std::uint32_t{data[i + 1]} << 8;
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += rest == 2 ? alphabet[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_encode(std::string_view data) {
    return base64_encode(
        std::span(reinterpret_cast<const std::uint8_t *>(data.data()), data.size()));
}

std::size_t base64_decoded_size(std::string_view text) {
    const std::size_t full = text.size() / 4 * 3;
    const std::size_t pad = padding_of(text);
    // Keeps the result from going below zero. For example, "=" alone gives full 0 and pad 1, so
    // the size is 0.
    return full > pad ? full - pad : 0;
}

bool base64_decode(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() % 4 != 0)
        return false;
    // Padding is only what ends the text: a "=" anywhere else, or a third
    // one, is not in the alphabet below and fails the check.
    const std::size_t pad = padding_of(text);
    const std::string_view body = text.substr(0, text.size() - pad);
    for (char c : body)
        if (value_of(c) == 0xFF)
            return false;
    const std::size_t size = base64_decoded_size(text);
    // Checked before anything is written, so an out that is too small is never partly filled.
    if (out.size() < size)
        return false;
    std::size_t written = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        int chars = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t at = i + k;
            // Shifting on every slot, even past the body, keeps the group left-aligned. For
            // "TQ==", two 6-bit values sit at the top, two zero slots follow, and the top byte is
            // 'M'.
            group <<= 6;
            if (at < body.size()) {
                group |= value_of(body[at]);
                ++chars;
            }
        }
        // Four characters give three bytes; three give two, two give one.
        const int bytes = chars - 1;
        for (int b = 0; b < bytes; ++b)
            out[written++] = static_cast<std::uint8_t>(group >> (16 - 8 * b) & 0xFF);
    }
    return written == size;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // The string is sized to the decoded length before any check runs; on failure the string is
    // discarded and none is returned.
    std::string out(base64_decoded_size(text), '\0');
    if (!base64_decode(text, std::span(reinterpret_cast<std::uint8_t *>(out.data()), out.size())))
        return std::nullopt;
    return out;
}
