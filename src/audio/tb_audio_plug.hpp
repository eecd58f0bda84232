#pragma once
// The audio plug: the producer's view of a transmitter. The player's output
// thread asks it for the next packet buffer once per period and fills the
// PCM; the transmitter sets `active` while receivers request the stream.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/tb_msg_audio.hpp"

// The packet layout is the stream packet's (net/tb_msg_audio.hpp).
constexpr std::size_t tb_audio_packet_size = tb_msg_audio_stream::size;
constexpr std::size_t tb_audio_pcm_offset = tb_msg_audio_stream::off_pcm;
constexpr std::size_t tb_audio_frames = tb_msg_audio_stream::frames;
constexpr std::size_t tb_audio_pcm_size = tb_msg_audio_stream::pcm_size;

using tb_audio_packet = std::array<std::uint8_t, tb_audio_packet_size>;
using tb_audio_get_buffer = tb_audio_packet *(*)(void *ctx);
using tb_audio_wake_proc = void (*)(void *ctx);

struct tb_audio_plug_record {
    tb_audio_get_buffer get_buffer = nullptr;
    void *get_buffer_ctx = nullptr;
    // Buffers handed out by the last three tb_audio_plug calls, newest
    // first; a transmitter sends a buffer two calls after handing it out.
    tb_audio_packet *newest = nullptr;
    tb_audio_packet *previous = nullptr;
    // Read by whoever asks for the level, while the output thread moves it.
    std::atomic<tb_audio_packet *> oldest{nullptr};
    std::uint32_t samplerate = 48000;
    std::uint16_t latency = 0;
    std::int16_t gain = 0; // dB
    std::uint32_t mute = 0;
    // Written by the audio thread, read by the output thread: a single byte
    // written whole, so no lock is needed.
    std::atomic<std::uint8_t> active{0};
    // The producer's wake-up for a change of `active`, so that an output
    // thread that sleeps while nothing is wanted starts at once. Set once
    // by the producer before the transmitter runs.
    tb_audio_wake_proc wake_proc = nullptr;
    void *wake_ctx = nullptr;
};

// The buffer the producer fills next (it writes only the PCM at offset 48):
// the plug's sample rate, latency, mute and gain are written into it and it
// becomes `newest`. With a null plug, an all-zero buffer.
tb_audio_packet &tb_audio_plug(tb_audio_plug_record *plug);
std::span<std::uint8_t, tb_audio_pcm_size> tb_audio_pcm(tb_audio_packet &packet);

// These reach the wire with the next buffer handed out.
void tb_audio_plug_set_samplerate(tb_audio_plug_record *plug, std::uint32_t hz);
void tb_audio_plug_set_latency(tb_audio_plug_record *plug, std::uint16_t value);
void tb_audio_plug_set_mute(tb_audio_plug_record *plug, std::uint32_t flag);
void tb_audio_plug_set_gain(tb_audio_plug_record *plug, std::int16_t db);
// Called by the transmitter: stores the flag and, when it changed, wakes the
// producer.
void tb_audio_plug_set_active(tb_audio_plug_record *plug, bool active);
// The level of one channel (0: the first sample of each frame) of the
// packet sent last, in dB below full scale plus the plug's gain; -32768 for
// silence or before the first packet.
std::int16_t tb_audio_plug_get_level_db(const tb_audio_plug_record *plug, int channel);
void tb_audio_plug_set_wake(tb_audio_plug_record *plug, tb_audio_wake_proc proc, void *ctx);
