#pragma once
// Wire codecs of the boot server: the boot command (1) that sends a device
// into its boot loader, the loader's block request (2) and the boot answer
// (3) that carries one block of the firmware image.

#include <cstdint>
#include <optional>

#include "core/tb_wire.hpp"

struct tb_msg_boot_command {
    static constexpr std::uint16_t opcode = tb_op_boot_command;
    static constexpr std::size_t off_command = 36;
    static constexpr std::size_t size = 38;
    static constexpr std::uint16_t enter_loader = 2;

    std::uint16_t command = enter_loader;

    std::size_t encode(tb_mut_bytes packet) const;
    static std::optional<tb_msg_boot_command> decode(tb_bytes packet);
};

struct tb_msg_boot_request {
    static constexpr std::uint16_t opcode = tb_op_boot_request;
    static constexpr std::size_t off_address = 36;
    static constexpr std::size_t off_type = 40;
    static constexpr std::size_t off_length = 42;
    static constexpr std::size_t off_offset = 44;
    static constexpr std::size_t size = 48;

    std::uint32_t address = 0; // IPv4 of the loader, host order: where to answer
    std::uint16_t type = 0;    // device type
    std::uint16_t length = 0;  // block length wanted
    std::uint32_t offset = 0;  // in the image

    std::size_t encode(tb_mut_bytes packet) const;
    static std::optional<tb_msg_boot_request> decode(tb_bytes packet);
};

struct tb_msg_boot_answer {
    static constexpr std::uint16_t opcode = tb_op_boot_answer;
    static constexpr std::size_t off_address = 36;
    static constexpr std::size_t off_type = 40;
    static constexpr std::size_t off_length = 42;
    static constexpr std::size_t off_offset = 44;
    static constexpr std::size_t off_data = 48;
    static constexpr std::size_t block_max = 1024;
    static constexpr std::size_t size = off_data + block_max;

    std::uint32_t address = 0; // IPv4 of the server, host order
    std::uint16_t type = 0;
    std::uint16_t length = 0;
    std::uint32_t offset = 0;
    // The block (at most length and 1024 bytes of it are sent); received:
    // the whole data field.
    tb_bytes data;

    // Returns 1072 whatever the block's length.
    std::size_t encode(tb_mut_bytes packet) const;
    static std::optional<tb_msg_boot_answer> decode(tb_bytes packet);
};
