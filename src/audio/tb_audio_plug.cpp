/*
 * Hands the producer its next packet buffer through the plug's get_buffer callback, writes the
 * plug's current settings into it and shifts it into the newest, previous and oldest chain, so
 * oldest trails the buffer just handed out by two calls. The setters only store values that the
 * next tb_audio_plug call writes; set_active alone acts at once, calling the wake proc on a
 * change. The level reader measures the oldest buffer.
 */
#include "audio/tb_audio_plug.hpp"

#include <algorithm>
#include <cmath>

#include "core/tb_wire.hpp"

namespace {

// Only the output thread asks for a buffer without a plug; it is zeroed on
// every call because the producer writes into it.
tb_audio_packet silence{};

} // namespace

tb_audio_packet &tb_audio_plug(tb_audio_plug_record *plug) {
    if (!plug || !plug->get_buffer) {
        silence.fill(0);
        return silence;
    }
    tb_audio_packet *buffer = plug->get_buffer(plug->get_buffer_ctx);
    if (!buffer) {
        silence.fill(0);
        return silence;
    }
    tb_msg_audio_stream::put_settings(*buffer, plug->samplerate, plug->latency, plug->mute != 0,
                                      plug->gain);
    // Shifting from the oldest end keeps each buffer; in the other order, oldest and previous
    // would both hold the former newest.
    plug->oldest.store(plug->previous);
    plug->previous = plug->newest;
    plug->newest = buffer;
    return *buffer;
}

std::span<std::uint8_t, tb_audio_pcm_size> tb_audio_pcm(tb_audio_packet &packet) {
    return std::span(packet).subspan<tb_audio_pcm_offset, tb_audio_pcm_size>();
}

void tb_audio_plug_set_samplerate(tb_audio_plug_record *plug, std::uint32_t hz) {
    if (plug)
        plug->samplerate = hz;
}

void tb_audio_plug_set_latency(tb_audio_plug_record *plug, std::uint16_t value) {
    if (plug)
        plug->latency = value;
}

void tb_audio_plug_set_mute(tb_audio_plug_record *plug, std::uint32_t flag) {
    if (plug)
        plug->mute = flag;
}

void tb_audio_plug_set_gain(tb_audio_plug_record *plug, std::int16_t db) {
    if (plug)
        plug->gain = db;
}

void tb_audio_plug_set_active(tb_audio_plug_record *plug, bool active) {
    if (!plug)
        return;
    const std::uint8_t value = active ? 1 : 0;
    // exchange returns the old flag, so the wake proc runs only when the value changes, not on
    // every repeated call.
    if (plug->active.exchange(value) != value && plug->wake_proc)
        plug->wake_proc(plug->wake_ctx);
}

void tb_audio_plug_set_wake(tb_audio_plug_record *plug, tb_audio_wake_proc proc, void *ctx) {
    if (!plug)
        return;
    plug->wake_proc = proc;
    plug->wake_ctx = ctx;
}

std::int16_t tb_audio_plug_get_level_db(const tb_audio_plug_record *plug, int channel) {
    constexpr std::int16_t no_level = -32768;
    if (!plug || channel < 0 || channel > 1)
        return no_level;
    const tb_audio_packet *packet = plug->oldest.load();
    if (!packet)
        return no_level;
    const auto stream = tb_msg_audio_stream::decode(*packet);
    if (!stream)
        return no_level;
    float sum = 0.0f;
    for (std::size_t frame = 0; frame < tb_audio_frames; ++frame) {
        // Each frame is 4 bytes, two little-endian 16-bit channels, so channel 1 starts at byte 2
        // of the frame.
        const auto sample = static_cast<std::int16_t>(
            get_u16le(stream->pcm, 4 * frame + 2 * static_cast<std::size_t>(channel)));
        const float value = static_cast<float>(sample);
        sum += value * value;
    }
    // RMS over the frames as a fraction of full scale: constant samples of 16384 give 0.5,
    // 20·log10(0.5) ≈ -6.02, ceil gives -6, then the gain is added.
    const float quotient = std::sqrt(sum / static_cast<float>(tb_audio_frames)) / 32768.0f;
    if (!(quotient > 0.0f))
        return no_level;
    const float db = std::ceil(20.0f * std::log10(quotient)) + static_cast<float>(plug->gain);
    return static_cast<std::int16_t>(std::clamp(db, -32767.0f, 32767.0f));
}
