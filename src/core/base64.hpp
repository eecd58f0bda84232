#pragma once
// Base64 (RFC 4648 alphabet, "=" padding, no line breaks): the OAuth state
// sent to the online service and cover art inside AirPlay metadata.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Length of the encoding of n bytes.
std::size_t base64_encoded_size(std::size_t n);
// The encoding of data; none when data is empty.
std::optional<std::string> base64_encode(std::span<const std::uint8_t> data);
std::optional<std::string> base64_encode(std::string_view data);
// Bytes that text decodes to: three per four characters, minus one per
// trailing "=" (at most two); never negative.
std::size_t base64_decoded_size(std::string_view text);
// Decodes text into out. False when the length is not a multiple of 4, out
// is smaller than the decoded size, a character is outside the alphabet, or
// "=" stands anywhere but in the last one or two places.
bool base64_decode(std::string_view text, std::span<std::uint8_t> out);
// The decoded bytes, or none when text is not valid Base64 by the same rules.
std::optional<std::string> base64_decode(std::string_view text);
