/*
 * Encodes and decodes the service registry packets. Join and leave carry one or two ids at fixed
 * places, and the request is the header alone. The answer packs a stamp and ten NUL-padded texts
 * into a fixed 812 bytes. Each encode returns 0 when the span is shorter than its packet, and each
 * decode refuses a datagram shorter than its packet.
 */
#include "net/tb_msg_service.hpp"

std::size_t tb_msg_service_join::encode(tb_mut_bytes packet) const {
    if (packet.size() < size)
        return 0;
    put_id(packet, off_service, service);
    put_id(packet, off_joined, joined);
    return size;
}

std::optional<tb_msg_service_join> tb_msg_service_join::decode(tb_bytes packet) {
    if (packet.size() < size)
        return std::nullopt;
    return tb_msg_service_join{get_id(packet, off_service), get_id(packet, off_joined)};
}

std::size_t tb_msg_service_leave::encode(tb_mut_bytes packet) const {
    if (packet.size() < size)
        return 0;
    put_id(packet, off_service, service);
    return size;
}

std::optional<tb_msg_service_leave> tb_msg_service_leave::decode(tb_bytes packet) {
    if (packet.size() < size)
        return std::nullopt;
    return tb_msg_service_leave{get_id(packet, off_service)};
}

std::size_t tb_msg_service_request::encode(tb_mut_bytes packet) const {
    // Nothing follows the header, whose destination names the service asked for.
    return packet.size() < size ? 0 : size;
}

std::optional<tb_msg_service_request> tb_msg_service_request::decode(tb_bytes packet) {
    if (packet.size() < size)
        return std::nullopt;
    return tb_msg_service_request{};
}

std::size_t tb_msg_service_answer::encode(tb_mut_bytes packet) const {
    if (packet.size() < size)
        return 0;
    put_id(packet, off_service, service);
    put_id(packet, off_joined, joined);
    put_u32be(packet, off_stamp, stamp);
    // Each text goes into the field between its offset and the next one. For example, type takes
    // bytes 56 to 72, 16 bytes with its NUL, so it keeps at most 15 characters.
    put_text(packet, off_type, type_size, type);
    put_text(packet, off_name, name_size, name);
    put_text(packet, off_info, info_size, info);
    put_text(packet, off_mask, mask_size, mask);
    put_text(packet, off_zone, zone_size, zone);
    put_text(packet, off_alias, alias_size, alias);
    put_text(packet, off_magic, magic_size, magic);
    put_text(packet, off_flag, flag_size, flag);
    put_text(packet, off_cover, cover_size, cover);
    put_text(packet, off_stream, stream_size, stream);
    return size;
}

std::optional<tb_msg_service_answer> tb_msg_service_answer::decode(tb_bytes packet) {
    // All 812 bytes are required even when the texts are short, since every field sits at a fixed
    // offset.
    if (packet.size() < size)
        return std::nullopt;
    tb_msg_service_answer answer;
    answer.service = get_id(packet, off_service);
    answer.joined = get_id(packet, off_joined);
    answer.stamp = get_u32be(packet, off_stamp);
    answer.type = get_text(packet, off_type, type_size);
    answer.name = get_text(packet, off_name, name_size);
    answer.info = get_text(packet, off_info, info_size);
    answer.mask = get_text(packet, off_mask, mask_size);
    answer.zone = get_text(packet, off_zone, zone_size);
    answer.alias = get_text(packet, off_alias, alias_size);
    answer.magic = get_text(packet, off_magic, magic_size);
    answer.flag = get_text(packet, off_flag, flag_size);
    answer.cover = get_text(packet, off_cover, cover_size);
    answer.stream = get_text(packet, off_stream, stream_size);
    return answer;
}
