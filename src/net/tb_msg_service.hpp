#pragma once
// Wire codecs of the service registry: service join (8), leave (9),
// request (10) and answer (11).

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/tb_wire.hpp"

struct tb_msg_service_join {
    static constexpr std::uint16_t opcode = tb_op_service_join;
    static constexpr std::size_t off_service = 36;
    static constexpr std::size_t off_joined = 44;
    static constexpr std::size_t size = 52;

    tb_id service{};
    tb_id joined{}; // the service it joins

    std::size_t encode(tb_mut_bytes packet) const;
    static std::optional<tb_msg_service_join> decode(tb_bytes packet);
};

struct tb_msg_service_leave {
    static constexpr std::uint16_t opcode = tb_op_service_leave;
    static constexpr std::size_t off_service = 36;
    static constexpr std::size_t size = 44;

    tb_id service{}; // the id that leaves

    std::size_t encode(tb_mut_bytes packet) const;
    static std::optional<tb_msg_service_leave> decode(tb_bytes packet);
};

// The header alone; the destination is the service asked for.
struct tb_msg_service_request {
    static constexpr std::uint16_t opcode = tb_op_service_request;
    static constexpr std::size_t size = tb_packet_header_size;

    std::size_t encode(tb_mut_bytes packet) const;
    static std::optional<tb_msg_service_request> decode(tb_bytes packet);
};

// A service's descriptive texts, each NUL-padded to its field.
struct tb_msg_service_answer {
    static constexpr std::uint16_t opcode = tb_op_service_answer;
    static constexpr std::size_t off_service = 36;
    static constexpr std::size_t off_joined = 44;
    static constexpr std::size_t off_stamp = 52;
    static constexpr std::size_t off_type = 56;
    static constexpr std::size_t off_name = 72;
    static constexpr std::size_t off_info = 136;
    static constexpr std::size_t off_mask = 392;
    static constexpr std::size_t off_zone = 428;
    static constexpr std::size_t off_alias = 460;
    static constexpr std::size_t off_magic = 492;
    static constexpr std::size_t off_flag = 524;
    static constexpr std::size_t off_cover = 540;
    static constexpr std::size_t off_stream = 796;
    static constexpr std::size_t size = 812;
    // Field sizes, NUL included.
    static constexpr std::size_t type_size = off_name - off_type;
    static constexpr std::size_t name_size = off_info - off_name;
    static constexpr std::size_t info_size = off_mask - off_info;
    static constexpr std::size_t mask_size = off_zone - off_mask;
    static constexpr std::size_t zone_size = off_alias - off_zone;
    static constexpr std::size_t alias_size = off_magic - off_alias;
    static constexpr std::size_t magic_size = off_flag - off_magic;
    static constexpr std::size_t flag_size = off_cover - off_flag;
    static constexpr std::size_t cover_size = off_stream - off_cover;
    static constexpr std::size_t stream_size = size - off_stream;

    tb_id service{};
    tb_id joined{};
    std::uint32_t stamp = 0; // of the published manifest, 0 when none
    std::string_view type, name, info, mask, zone, alias, magic, flag, cover, stream;

    // Texts are cut to their fields.
    std::size_t encode(tb_mut_bytes packet) const;
    // None when shorter than 812 bytes. Texts are views into packet.
    static std::optional<tb_msg_service_answer> decode(tb_bytes packet);
};
