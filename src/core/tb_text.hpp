#pragma once
// Text helpers shared by the protocol modules.

#include <span>
#include <string_view>

// Writes text into out with ':' and '\' escaped by a backslash (the field
// separator of actions and status lines), NUL-terminated and cut before a
// character that would not fit whole; returns the escaped text.
std::string_view tb_escape_field(std::string_view text, std::span<char> out);
