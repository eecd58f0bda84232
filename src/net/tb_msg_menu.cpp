/*
 * Encodes and decodes the fixed 50-byte menu request and the menu answer, whose packet length
 * follows its text.
 */
#include "net/tb_msg_menu.hpp"

#include <algorithm>

std::size_t tb_msg_menu_request::encode(tb_mut_bytes packet) const {
    if (packet.size() < size)
        return 0;
    put_id(packet, off_requester, requester);
    put_u16be(packet, off_window, window);
    put_u16be(packet, off_code, code);
    put_u16be(packet, off_parameter, parameter);
    return size;
}

std::optional<tb_msg_menu_request> tb_msg_menu_request::decode(tb_bytes packet) {
    if (packet.size() < size)
        return std::nullopt;
    return tb_msg_menu_request{get_id(packet, off_requester), get_u16be(packet, off_window),
                               get_u16be(packet, off_code), get_u16be(packet, off_parameter)};
}

std::size_t tb_msg_menu_answer::encode(tb_mut_bytes packet) const {
    // The text field is written with n + 1 bytes so that the NUL fits: a 100-character text gives
    // 47 + 100 = 147.
    const std::size_t n = std::min(text.size(), text_max);
    if (packet.size() < base_size + n)
        return 0;
    put_id(packet, off_id, id);
    put_u16be(packet, off_window, window);
    put_text(packet, off_text, n + 1, text);
    return base_size + n;
}

std::optional<tb_msg_menu_answer> tb_msg_menu_answer::decode(tb_bytes packet) {
    if (packet.size() < base_size)
        return std::nullopt;
    // The text is read from offset 46 for at most 1023 characters, so a longer text from a peer is
    // cut here.
    return tb_msg_menu_answer{get_id(packet, off_id), get_u16be(packet, off_window),
                              get_text(packet, off_text, text_max)};
}
