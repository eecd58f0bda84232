#pragma once
// Wire codecs of the menu packets: the menu request (17) and the menu answer
// (18) that carries JSON objects of one menu.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/tb_wire.hpp"

struct tb_msg_menu_request {
    static constexpr std::uint16_t opcode = tb_op_menu_request;
    static constexpr std::size_t off_requester = 36;
    static constexpr std::size_t off_window = 44;
    static constexpr std::size_t off_code = 46;
    static constexpr std::size_t off_parameter = 48;
    static constexpr std::size_t size = 50;

    tb_id requester{};
    std::uint16_t window = 0;
    std::uint16_t code = 0;      // 1 keep watching, 2 refresh, 3 page, 4 popup notice
    std::uint16_t parameter = 0; // first item index for a page request

    // Returns 50, or 0 when the span is shorter.
    std::size_t encode(tb_mut_bytes packet) const;
    // None when shorter than 50 bytes.
    static std::optional<tb_msg_menu_request> decode(tb_bytes packet);
};

struct tb_msg_menu_answer {
    static constexpr std::uint16_t opcode = tb_op_menu_answer;
    static constexpr std::size_t off_id = 36;
    static constexpr std::size_t off_window = 44;
    static constexpr std::size_t off_text = 46;
    // The fields and the text's NUL: the packet length of an empty text.
    static constexpr std::size_t base_size = off_text + 1;
    static constexpr std::size_t text_max = 1023;

    tb_id id{}; // the menu's owner
    std::uint16_t window = 0;
    std::string_view text; // one or more objects, each ending in "}\n"

    // The text is cut to 1023 characters; returns 47 + its length, or 0
    // when the span is too short.
    std::size_t encode(tb_mut_bytes packet) const;
    // None when shorter than 47 bytes. The text ends at its NUL, after 1023
    // characters or with the datagram; it is a view into packet.
    static std::optional<tb_msg_menu_answer> decode(tb_bytes packet);
};
