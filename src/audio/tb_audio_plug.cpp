#include "audio/tb_audio_plug.hpp"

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
    put_u32be(*buffer, tb_audio_off_samplerate, plug->samplerate);
    put_u16be(*buffer, tb_audio_off_latency, plug->latency);
    put_u8(*buffer, tb_audio_off_mute, plug->mute ? 1 : 0);
    put_u16be(*buffer, tb_audio_off_gain, static_cast<std::uint16_t>(plug->gain));
    plug->oldest = plug->previous;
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
    if (plug->active.exchange(value) != value && plug->wake_proc)
        plug->wake_proc(plug->wake_ctx);
}

void tb_audio_plug_set_wake(tb_audio_plug_record *plug, tb_audio_wake_proc proc, void *ctx) {
    if (!plug)
        return;
    plug->wake_proc = proc;
    plug->wake_ctx = ctx;
}
