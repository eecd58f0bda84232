#pragma once
// Wire codecs of the status channel: the status request (15) and the status
// answer (16) that carries a service's status string.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/tb_wire.hpp"

// The header alone; the destination is the service asked, or all.
struct tb_msg_status_request {
    static constexpr std::uint16_t opcode = tb_op_status_request;
    static constexpr std::size_t size = tb_packet_header_size;

    std::size_t encode(tb_mut_bytes packet) const;
    static std::optional<tb_msg_status_request> decode(tb_bytes packet);
};

struct tb_msg_status_answer {
    static constexpr std::uint16_t opcode = tb_op_status_answer;
    static constexpr std::size_t off_id = 36;
    static constexpr std::size_t off_kind = 44;
    static constexpr std::size_t off_volume = 48;
    static constexpr std::size_t off_volume_flag = 50;
    static constexpr std::size_t off_text = 52;
    // The fields and the text's NUL: the packet length of an empty text.
    static constexpr std::size_t base_size = off_text + 1;
    static constexpr std::size_t text_max = 1023;

    tb_id id{};             // the service the status is about
    std::uint32_t kind = 0; // 0 status, 1 event or action reply
    std::uint16_t volume = 0;
    std::uint16_t volume_flag = 0;
    std::string_view text;

    // The text is cut to 1023 characters; returns 53 + its length.
    std::size_t encode(tb_mut_bytes packet) const;
    // None when shorter than 53 bytes. The text ends at its NUL, after 1023
    // characters or with the datagram; it is a view into packet.
    static std::optional<tb_msg_status_answer> decode(tb_bytes packet);
};
