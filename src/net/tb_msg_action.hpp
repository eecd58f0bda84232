#pragma once
// Wire codec of the action packet (14): the action's four ids and its
// command text.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/tb_wire.hpp"

struct tb_msg_action {
    static constexpr std::uint16_t opcode = tb_op_action;
    static constexpr std::size_t off_target = 36;
    static constexpr std::size_t off_sender = 44;
    static constexpr std::size_t off_room = 52;
    static constexpr std::size_t off_user = 60;
    static constexpr std::size_t off_text = 68;
    // The ids and the text's NUL: the packet length of an empty text.
    static constexpr std::size_t base_size = off_text + 1;
    static constexpr std::size_t text_max = 1023;

    // Target, sender, room and user, in this order.
    std::array<tb_id, 4> ids{};
    std::string_view text;

    // The text is cut to 1023 characters; returns 69 + its length.
    std::size_t encode(tb_mut_bytes packet) const;
    // None when shorter than 69 bytes. The text ends at its NUL, after 1023
    // characters or with the datagram; it is a view into packet.
    static std::optional<tb_msg_action> decode(tb_bytes packet);
};
