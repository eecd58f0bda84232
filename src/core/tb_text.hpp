#pragma once
// Text helpers shared by the protocol modules.

#include <optional>
#include <span>
#include <string_view>

// The value of a hexadecimal digit, either case; none for another character.
constexpr std::optional<int> tb_hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return std::nullopt;
}

// Writes text into out with ':' and '\' escaped by a backslash (the field
// separator of actions and status lines), NUL-terminated and cut before a
// character that would not fit whole; returns the escaped text.
std::string_view tb_escape_field(std::string_view text, std::span<char> out);
