/*
 * Encodes and decodes the syslog packet, a single text at offset 36.
 */
#include "net/tb_msg_syslog.hpp"

#include <algorithm>

std::size_t tb_msg_syslog::encode(tb_mut_bytes packet) const {
    const std::size_t n = std::min(text.size(), text_max);
    if (packet.size() < off_text + n + 1)
        return 0;
    put_text(packet, off_text, n + 1, text);
    // A 5-character text gives 36 + 5 + 1 = 42.
    return off_text + n + 1;
}

std::optional<tb_msg_syslog> tb_msg_syslog::decode(tb_bytes packet) {
    if (packet.size() < off_text)
        return std::nullopt;
    return tb_msg_syslog{get_text(packet, off_text, packet.size() - off_text)};
}
