#pragma once
// Wire codecs of the device registry: the device request (opcode 12) and
// the device answer (opcode 13) with which every device announces itself
// and lists its services.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/tb_task.hpp"
#include "core/tb_wire.hpp"

// The header alone; the destination is the device asked.
struct tb_msg_device_request {
    static constexpr std::uint16_t opcode = tb_op_device_request;
    static constexpr std::size_t size = tb_packet_header_size;

    // Returns the packet length (nothing follows the header).
    std::size_t encode(tb_mut_bytes packet) const;
    static std::optional<tb_msg_device_request> decode(tb_bytes packet);
};

struct tb_msg_device_answer {
    static constexpr std::uint16_t opcode = tb_op_device_answer;
    static constexpr std::size_t off_address = 36;
    static constexpr std::size_t off_version = 40;
    static constexpr std::size_t off_name = 44;
    static constexpr std::size_t off_time = 76;
    static constexpr std::size_t off_url = 88;
    static constexpr std::size_t off_locale = 344;
    static constexpr std::size_t off_count = 352;
    static constexpr std::size_t off_ids = 356;
    static constexpr std::size_t name_size = 32;
    static constexpr std::size_t url_size = 256;
    static constexpr std::size_t locale_size = 8;
    // The fixed part in front of the ids.
    static constexpr std::size_t base_size = off_ids;
    // What one datagram holds; a device with more services lists them in turn.
    static constexpr std::size_t max_ids = (tb_packet_max_size - base_size) / 8;
    // The address and the version, all the boot server reads of an answer.
    static constexpr std::size_t head_size = off_name;

    std::uint32_t address = 0; // IPv4, host order
    std::array<std::uint8_t, 4> version{};
    std::string_view name;
    tb_time time;
    std::string_view url;
    std::string_view locale;
    // The count as written by the sender, which may claim more ids than
    // the datagram holds.
    std::uint32_t count = 0;
    // The ids to send, or those received (at most count, as far as the
    // datagram reaches).
    std::array<tb_id, max_ids> ids{};
    std::size_t id_count = 0;

    // Writes the payload with id_count ids (count := id_count) and returns
    // the packet length, 356 + 8 per id; 0 when the span cannot hold it.
    std::size_t encode(tb_mut_bytes packet) const;
    // None when the fixed part is incomplete. Texts are views into packet.
    static std::optional<tb_msg_device_answer> decode(tb_bytes packet);
    // Only the address and the version (the rest stays empty); none when
    // the datagram ends before the version does.
    static std::optional<tb_msg_device_answer> decode_head(tb_bytes packet);
};
