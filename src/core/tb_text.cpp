/*
 * Copies text into out, escaping ':' and '\' with a backslash, and always NUL-terminates a
 * non-empty buffer.
 */
#include "core/tb_text.hpp"

std::string_view tb_escape_field(std::string_view text, std::span<char> out) {
    if (out.empty())
        return {};
    std::size_t n = 0;
    for (const char c : text) {
        const bool special = c == ':' || c == '\\';
        // One byte stays for the NUL, and an escape pair is never split.
        if (n + (special ? 2 : 1) > out.size() - 1)
            break;
        if (special)
            out[n++] = '\\';
        out[n++] = c;
    }
    out[n] = '\0';
    return {out.data(), n};
}
