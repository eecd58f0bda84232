/*
 * Encodes and decodes the status request, which is the header alone, and the status answer, whose
 * packet length follows its text.
 */
#include "net/tb_msg_status.hpp"

#include <algorithm>

std::size_t tb_msg_status_request::encode(tb_mut_bytes packet) const {
    return packet.size() < size ? 0 : size;
}

std::optional<tb_msg_status_request> tb_msg_status_request::decode(tb_bytes packet) {
    if (packet.size() < size)
        return std::nullopt;
    return tb_msg_status_request{};
}

std::size_t tb_msg_status_answer::encode(tb_mut_bytes packet) const {
    // A 2000-character text is cut to 1023, so the packet takes 53 + 1023 = 1076 bytes, NUL
    // included.
    const std::size_t n = std::min(text.size(), text_max);
    if (packet.size() < base_size + n)
        return 0;
    put_id(packet, off_id, id);
    put_u32be(packet, off_kind, kind);
    put_u16be(packet, off_volume, volume);
    put_u16be(packet, off_volume_flag, volume_flag);
    put_text(packet, off_text, n + 1, text);
    return base_size + n;
}

std::optional<tb_msg_status_answer> tb_msg_status_answer::decode(tb_bytes packet) {
    if (packet.size() < base_size)
        return std::nullopt;
    // The text is read from offset 52 for at most 1023 characters, or up to the end of the
    // datagram if that comes first.
    return tb_msg_status_answer{get_id(packet, off_id), get_u32be(packet, off_kind),
                                get_u16be(packet, off_volume), get_u16be(packet, off_volume_flag),
                                get_text(packet, off_text, text_max)};
}
