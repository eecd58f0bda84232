#pragma once
// Wire codecs of the audio transport (port 11248): the audio request (5)
// with which a receiver keeps a stream going and asks for lost packets, and
// the audio stream (6) and insert (7) packets that carry 300 frames of PCM.

#include <array>
#include <cstdint>
#include <optional>

#include "core/tb_wire.hpp"

struct tb_msg_audio_request {
    static constexpr std::uint16_t opcode = tb_op_audio_request;
    static constexpr std::size_t off_address = 36;
    static constexpr std::size_t off_count = 40;
    static constexpr std::size_t off_slots = 42;
    // The fixed part in front of the slot numbers.
    static constexpr std::size_t base_size = off_slots;
    // What one datagram can carry.
    static constexpr std::size_t max_slots = (tb_packet_max_size - base_size) / 2;

    std::uint32_t address = 0; // where resends go, IPv4 host order
    std::array<std::uint16_t, max_slots> slots{};
    std::size_t slot_count = 0;

    // Writes the payload with slot_count slots and returns the packet
    // length, 42 + 2 per slot; 0 when the span cannot hold it.
    std::size_t encode(tb_mut_bytes packet) const;
    // None when the fixed part is incomplete or the count claims more slot
    // numbers than the datagram carries.
    static std::optional<tb_msg_audio_request> decode(tb_bytes packet);
};

// One packet of the stream; a resent packet is the same bytes with the
// insert opcode.
struct tb_msg_audio_stream {
    static constexpr std::uint16_t opcode = tb_op_audio_stream;
    static constexpr std::uint16_t insert_opcode = tb_op_audio_insert;
    static constexpr std::size_t off_samplerate = 36;
    static constexpr std::size_t off_latency = 40;
    static constexpr std::size_t off_mute = 42;
    static constexpr std::size_t off_request = 43;
    static constexpr std::size_t off_gain = 44;
    static constexpr std::size_t off_sequence = 46;
    static constexpr std::size_t off_pcm = 48;
    static constexpr std::size_t frames = 300;
    static constexpr std::size_t pcm_size = frames * 4; // two 16-bit samples per frame
    static constexpr std::size_t size = off_pcm + pcm_size;
    static constexpr std::size_t slot_count = 256;

    std::uint32_t samplerate = 0; // Hz
    std::uint16_t latency = 0;
    std::uint8_t mute = 0;
    std::uint8_t request = 0;   // 1 in the first packet sent after a request
    std::int16_t gain = 0;      // dB
    std::uint16_t sequence = 0; // slot number, 0..255
    tb_bytes pcm;               // 1200 bytes; shorter is padded with silence

    // Writes the payload and returns 1248; 0 when the span is too short.
    std::size_t encode(tb_mut_bytes packet) const;
    // None when shorter than 1248 bytes; pcm is a view into packet.
    static std::optional<tb_msg_audio_stream> decode(tb_bytes packet);

    // In-place writers for packets that are built once and refilled: the
    // producer's settings, and the per-send fields.
    static void put_settings(tb_mut_bytes packet, std::uint32_t samplerate, std::uint16_t latency,
                             bool mute, std::int16_t gain);
    static void put_send_fields(tb_mut_bytes packet, std::uint16_t packet_opcode,
                                std::uint8_t request);
    static tb_mut_bytes pcm_of(tb_mut_bytes packet);
};
