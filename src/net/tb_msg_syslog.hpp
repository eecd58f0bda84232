#pragma once
// Wire codec of the syslog packet (23): one log text, NUL-terminated.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/tb_wire.hpp"

struct tb_msg_syslog {
    static constexpr std::uint16_t opcode = tb_op_syslog;
    static constexpr std::size_t off_text = 36;
    // Texts are cut to this when sent; received ones may fill the datagram.
    static constexpr std::size_t text_max = 1023;

    std::string_view text;

    // Returns 37 + the text's length.
    std::size_t encode(tb_mut_bytes packet) const;
    // Any packet: the text ends at its NUL or with the datagram; it is a
    // view into packet.
    static std::optional<tb_msg_syslog> decode(tb_bytes packet);
};
