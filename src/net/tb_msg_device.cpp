/*
 * Encodes and decodes the device request, which is the header alone, and the device answer, whose
 * fixed 356-byte part is followed by 8-byte ids. The answer's decode takes the address and version
 * from decode_head, then reads the texts, time and count, and as many ids as both the count and
 * the datagram allow.
 */
#include "net/tb_msg_device.hpp"

#include <algorithm>

std::size_t tb_msg_device_request::encode(tb_mut_bytes packet) const {
    // Writes nothing after the header and only checks that the span is long enough for it.
    return packet.size() < size ? 0 : size;
}

std::optional<tb_msg_device_request> tb_msg_device_request::decode(tb_bytes packet) {
    if (packet.size() < size)
        return std::nullopt;
    return tb_msg_device_request{};
}

std::size_t tb_msg_device_answer::encode(tb_mut_bytes packet) const {
    // An id_count beyond max_ids is cut, and this cut n is the count written on the wire: 3 ids
    // give 356 + 24 = 380 bytes.
    const std::size_t n = std::min(id_count, max_ids);
    const std::size_t length = base_size + 8 * n;
    if (packet.size() < length)
        return 0;
    put_u32be(packet, off_address, address);
    for (std::size_t i = 0; i < version.size(); ++i)
        put_u8(packet, off_version + i, version[i]);
    put_text(packet, off_name, name_size, name);
    tb_time_put(packet, off_time, time);
    put_text(packet, off_url, url_size, url);
    put_text(packet, off_locale, locale_size, locale);
    put_u32be(packet, off_count, static_cast<std::uint32_t>(n));
    for (std::size_t k = 0; k < n; ++k)
        put_id(packet, off_ids + 8 * k, ids[k]);
    return length;
}

std::optional<tb_msg_device_answer> tb_msg_device_answer::decode(tb_bytes packet) {
    if (packet.size() < base_size)
        return std::nullopt;
    // This optional always has a value, since base_size (356) exceeds head_size (44) and the size
    // check above has already passed.
    tb_msg_device_answer answer = *decode_head(packet);
    answer.name = get_text(packet, off_name, name_size);
    answer.time = tb_time_read(packet, off_time);
    answer.url = get_text(packet, off_url, url_size);
    answer.locale = get_text(packet, off_locale, locale_size);
    answer.count = get_u32be(packet, off_count);
    // A count of 10 in a 380-byte datagram reads (380 - 356) / 8 = 3 ids, while count keeps the 10
    // the sender wrote.
    answer.id_count =
        std::min<std::size_t>({answer.count, (packet.size() - base_size) / 8, max_ids});
    for (std::size_t k = 0; k < answer.id_count; ++k)
        answer.ids[k] = get_id(packet, off_ids + 8 * k);
    return answer;
}

std::optional<tb_msg_device_answer> tb_msg_device_answer::decode_head(tb_bytes packet) {
    if (packet.size() < head_size)
        return std::nullopt;
    tb_msg_device_answer answer;
    answer.address = get_u32be(packet, off_address);
    for (std::size_t i = 0; i < answer.version.size(); ++i)
        answer.version[i] = get_u8(packet, off_version + i);
    return answer;
}
