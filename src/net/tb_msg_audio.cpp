/*
 * Encodes and decodes the audio request and audio stream packets at fixed big-endian offsets. The
 * stream type also offers in-place writers, so a packet built once can have its PCM refilled and
 * its opcode and request flag rewritten before each send or resend.
 */
#include "net/tb_msg_audio.hpp"

#include <algorithm>

std::size_t tb_msg_audio_request::encode(tb_mut_bytes packet) const {
    // Extra slots are dropped, so the packet never exceeds one datagram.
    const std::size_t n = std::min(slot_count, max_slots);
    const std::size_t length = base_size + 2 * n;
    if (packet.size() < length)
        return 0;
    put_u32be(packet, off_address, address);
    put_u16be(packet, off_count, static_cast<std::uint16_t>(n));
    for (std::size_t k = 0; k < n; ++k)
        put_u16be(packet, off_slots + 2 * k, slots[k]);
    return length;
}

std::optional<tb_msg_audio_request> tb_msg_audio_request::decode(tb_bytes packet) {
    if (packet.size() < base_size)
        return std::nullopt;
    const std::size_t count = get_u16be(packet, off_count);
    // The count must fit in the bytes actually received: a 50-byte packet holds (50 - 42) / 2 = 4
    // slot numbers, so a count of 5 is rejected.
    if (count > (packet.size() - base_size) / 2)
        return std::nullopt;
    tb_msg_audio_request request;
    request.address = get_u32be(packet, off_address);
    request.slot_count = count;
    for (std::size_t k = 0; k < count; ++k)
        request.slots[k] = get_u16be(packet, off_slots + 2 * k);
    return request;
}

std::size_t tb_msg_audio_stream::encode(tb_mut_bytes packet) const {
    if (packet.size() < size)
        return 0;
    put_settings(packet, samplerate, latency, mute != 0, gain);
    put_u8(packet, off_request, request);
    put_u16be(packet, off_sequence, sequence);
    const tb_mut_bytes out = pcm_of(packet);
    const std::size_t n = std::min(pcm.size(), pcm_size);
    std::copy_n(pcm.begin(), n, out.begin());
    // PCM shorter than 1200 bytes is padded with zeros, so every packet carries a full block.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::uint8_t{0});
    return size;
}

std::optional<tb_msg_audio_stream> tb_msg_audio_stream::decode(tb_bytes packet) {
    if (packet.size() < size)
        return std::nullopt;
    tb_msg_audio_stream stream;
    stream.samplerate = get_u32be(packet, off_samplerate);
    stream.latency = get_u16be(packet, off_latency);
    stream.mute = get_u8(packet, off_mute);
    stream.request = get_u8(packet, off_request);
    stream.gain = static_cast<std::int16_t>(get_u16be(packet, off_gain));
    stream.sequence = get_u16be(packet, off_sequence);
    // Any bytes after the 1200 PCM bytes are ignored.
    stream.pcm = packet.subspan(off_pcm, pcm_size);
    return stream;
}

void tb_msg_audio_stream::put_settings(tb_mut_bytes packet, std::uint32_t samplerate,
                                       std::uint16_t latency, bool mute, std::int16_t gain) {
    put_u32be(packet, off_samplerate, samplerate);
    put_u16be(packet, off_latency, latency);
    put_u8(packet, off_mute, mute ? 1 : 0);
    put_u16be(packet, off_gain, static_cast<std::uint16_t>(gain));
}

void tb_msg_audio_stream::put_send_fields(tb_mut_bytes packet, std::uint16_t packet_opcode,
                                          std::uint8_t request) {
    // Only the opcode and the request flag change, so a stored stream packet can be resent as an
    // insert without being encoded again.
    put_u16be(packet, tb_off_opcode, packet_opcode);
    put_u8(packet, off_request, request);
}

tb_mut_bytes tb_msg_audio_stream::pcm_of(tb_mut_bytes packet) {
    // An empty span is returned when the packet cannot hold the fixed layout.
    if (packet.size() < size)
        return {};
    return packet.subspan(off_pcm, pcm_size);
}
