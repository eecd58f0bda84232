/*
 * Encodes and decodes the action packet at fixed offsets; the text sits last, after the four ids.
 */
#include "net/tb_msg_action.hpp"

#include <algorithm>

std::size_t tb_msg_action::encode(tb_mut_bytes packet) const {
    const std::size_t n = std::min(text.size(), text_max);
    if (packet.size() < base_size + n)
        return 0;
    put_id(packet, off_target, ids[0]);
    put_id(packet, off_sender, ids[1]);
    put_id(packet, off_room, ids[2]);
    put_id(packet, off_user, ids[3]);
    // The field is n + 1 bytes, so the NUL fits after the text; a 5-character text gives a 74-byte
    // packet.
    put_text(packet, off_text, n + 1, text);
    return base_size + n;
}

std::optional<tb_msg_action> tb_msg_action::decode(tb_bytes packet) {
    if (packet.size() < base_size)
        return std::nullopt;
    // The ids are read in the same order encode writes them.
    return tb_msg_action{{get_id(packet, off_target), get_id(packet, off_sender),
                          get_id(packet, off_room), get_id(packet, off_user)},
                         get_text(packet, off_text, text_max)};
}
