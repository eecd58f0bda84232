/*
 * Encodes and decodes the fixed 56-byte manifest request and the manifest answer. The answer has a
 * 64-byte head followed by a 1024-byte chunk field, and its length field always spans that whole
 * field.
 */
#include "net/tb_msg_manifest.hpp"

#include <algorithm>

std::size_t tb_msg_manifest_request::encode(tb_mut_bytes packet) const {
    if (packet.size() < size)
        return 0;
    put_id(packet, off_service, service);
    put_u32be(packet, off_key, key);
    put_u32be(packet, off_stamp, stamp);
    put_u32be(packet, off_token, token);
    return size;
}

std::optional<tb_msg_manifest_request> tb_msg_manifest_request::decode(tb_bytes packet) {
    if (packet.size() < size)
        return std::nullopt;
    return tb_msg_manifest_request{get_id(packet, off_service), get_u32be(packet, off_key),
                                   get_u32be(packet, off_stamp), get_u32be(packet, off_token)};
}

std::size_t tb_msg_manifest_answer::encode(tb_mut_bytes packet) const {
    if (packet.size() < size)
        return 0;
    put_id(packet, off_service, service);
    put_u32be(packet, off_key, key);
    put_u32be(packet, off_stamp, stamp);
    put_u32be(packet, off_token, token);
    put_u32be(packet, off_chunk, chunk);
    put_u32be(packet, off_total, total);
    // Copies no more than data holds, chunk claims or the field fits: a chunk of 300 with 500 data
    // bytes copies 300. The rest of the field keeps what the span held, which is zeros for a span
    // from tb_network_new.
    const std::size_t n = std::min({data.size(), std::size_t{chunk}, chunk_max});
    std::copy_n(data.begin(), n, packet.begin() + off_data);
    return size;
}

std::optional<tb_msg_manifest_answer> tb_msg_manifest_answer::decode(tb_bytes packet) {
    // Only the head is required here, so data is empty when the datagram ends at byte 64.
    if (packet.size() < off_data)
        return std::nullopt;
    return tb_msg_manifest_answer{get_id(packet, off_service),  get_u32be(packet, off_key),
                                  get_u32be(packet, off_stamp), get_u32be(packet, off_token),
                                  get_u32be(packet, off_chunk), get_u32be(packet, off_total),
                                  packet.subspan(off_data)};
}
