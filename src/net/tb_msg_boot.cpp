/*
 * Encodes and decodes the fixed-size boot command, request and answer packets at fixed big-endian
 * offsets. Every encoder returns the full fixed size, or 0 when the span is shorter, and every
 * decoder needs at least that many bytes.
 */
#include "net/tb_msg_boot.hpp"

#include <algorithm>

std::size_t tb_msg_boot_command::encode(tb_mut_bytes packet) const {
    if (packet.size() < size)
        return 0;
    put_u16be(packet, off_command, command);
    return size;
}

std::optional<tb_msg_boot_command> tb_msg_boot_command::decode(tb_bytes packet) {
    if (packet.size() < size)
        return std::nullopt;
    // Bytes past the command field are ignored.
    return tb_msg_boot_command{get_u16be(packet, off_command)};
}

std::size_t tb_msg_boot_request::encode(tb_mut_bytes packet) const {
    if (packet.size() < size)
        return 0;
    put_u32be(packet, off_address, address);
    put_u16be(packet, off_type, type);
    put_u16be(packet, off_length, length);
    put_u32be(packet, off_offset, offset);
    return size;
}

std::optional<tb_msg_boot_request> tb_msg_boot_request::decode(tb_bytes packet) {
    if (packet.size() < size)
        return std::nullopt;
    return tb_msg_boot_request{get_u32be(packet, off_address), get_u16be(packet, off_type),
                               get_u16be(packet, off_length), get_u32be(packet, off_offset)};
}

std::size_t tb_msg_boot_answer::encode(tb_mut_bytes packet) const {
    if (packet.size() < size)
        return 0;
    put_u32be(packet, off_address, address);
    put_u16be(packet, off_type, type);
    put_u16be(packet, off_length, length);
    put_u32be(packet, off_offset, offset);
    // At most the smallest of the data size, length and block_max bytes is copied; for example,
    // 100 bytes of data with length 512 copies 100. The rest of the data area keeps whatever the
    // span already held.
    const std::size_t n = std::min({data.size(), std::size_t{length}, block_max});
    std::copy_n(data.begin(), n, packet.begin() + off_data);
    // The full fixed size is returned whatever length says.
    return size;
}

std::optional<tb_msg_boot_answer> tb_msg_boot_answer::decode(tb_bytes packet) {
    if (packet.size() < size)
        return std::nullopt;
    // data always spans block_max bytes, whatever the length field holds.
    return tb_msg_boot_answer{get_u32be(packet, off_address), get_u16be(packet, off_type),
                              get_u16be(packet, off_length), get_u32be(packet, off_offset),
                              packet.subspan(off_data, block_max)};
}
