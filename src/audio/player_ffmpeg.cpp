/*
 * Decodes a track's URL with FFmpeg on the player's current producer thread and pushes it into the
 * player's FIFO as 16-bit stereo PCM, right channel first, at a rate chosen by
 * player_ffmpeg_output_rate. player_ffmpeg_play runs ffmpeg_play through player_ffmpeg_retry,
 * which repeats an attempt while it returns player_ffmpeg_reconnect, up to the configured limit.
 * Each attempt builds a track_state, opens the input in open_track, then reads packets, decodes
 * them and sends the frames through a normalising filter graph or a swresample resampler into
 * player_push. Each loop checks player_running so that a replaced decoder stops, and FFmpeg's
 * interrupt callback aborts blocking reads when the decoder is replaced or when the I/O timeout
 * runs out. Seeks are carried out between packets, ICY titles are polled, and the outcome reaches
 * the source through player_callback.
 */
#include "audio/player_ffmpeg.hpp"

#include "audio/player_tamber.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/charset.hpp"
#include "core/tb_task.hpp"

namespace {

// ICY metadata is polled at most this often, checked after each decoded packet.
constexpr std::uint32_t metadata_poll_ms = 100;
constexpr auto try_again_wait = std::chrono::milliseconds(10);
// Bytes per output frame: two 16-bit channels, so a buffer of n frames holds n * 4 bytes.
constexpr std::size_t frame_bytes = 4; // 16-bit stereo
// Channel map for swresample: output channel 0 reads input channel 1 and output 1 reads input 0,
// which swaps left and right.
constexpr std::array<int, 2> swap_channels = {1, 0};
// Bytes a network stream is probed with before playing. FFmpeg's default
// reads seconds of a live radio (a few MB or 5 s of audio) before the first
// sample; 32 KB is enough to tell the format and read the first frames, and
// an icecast server's burst on connect delivers it at once.
constexpr std::string_view network_probe_bytes = "32768";

// Read by other threads than the one that configures them, hence atomic; each attempt reads the
// timeout once when it starts.
std::atomic<std::uint32_t> io_timeout_ms{player_ffmpeg_settings{}.io_timeout_ms};
std::atomic<int> attempt_limit{player_ffmpeg_settings{}.attempts};
// Network setup and the version print happen once per process, on the first track played.
std::once_flag ffmpeg_started;

// Owners of the FFmpeg objects of one attempt: every return path frees them.
struct format_closer {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct codec_closer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct frame_closer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct packet_closer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct swr_closer {
    void operator()(SwrContext *s) const { swr_free(&s); }
};
struct graph_closer {
    void operator()(AVFilterGraph *g) const { avfilter_graph_free(&g); }
};
struct inout_closer {
    void operator()(AVFilterInOut *io) const { avfilter_inout_free(&io); }
};
struct dictionary_closer {
    void operator()(AVDictionary *d) const { av_dict_free(&d); }
};
struct samples_closer {
    void operator()(std::uint8_t *s) const { av_free(s); }
};
using format_ptr = std::unique_ptr<AVFormatContext, format_closer>;
using codec_ptr = std::unique_ptr<AVCodecContext, codec_closer>;
using frame_ptr = std::unique_ptr<AVFrame, frame_closer>;
using packet_ptr = std::unique_ptr<AVPacket, packet_closer>;
using swr_ptr = std::unique_ptr<SwrContext, swr_closer>;
using graph_ptr = std::unique_ptr<AVFilterGraph, graph_closer>;
using inout_ptr = std::unique_ptr<AVFilterInOut, inout_closer>;
using samples_ptr = std::unique_ptr<std::uint8_t, samples_closer>;

// Frees whatever av_channel_layout_copy or av_channel_layout_default put into the layout; copying
// is deleted so that the free happens only once.
struct layout_owner {
    AVChannelLayout layout{};
    layout_owner() = default;
    layout_owner(const layout_owner &) = delete;
    layout_owner &operator=(const layout_owner &) = delete;
    ~layout_owner() { av_channel_layout_uninit(&layout); }
};

// The I/O timer that FFmpeg's interrupt callback checks during blocking
// reads; restarted for every processed audio packet.
struct io_guard {
    // The player whose player_running decides whether interrupt_cb lets FFmpeg go on.
    player *owner = nullptr;
    // Restarted before opening and after every packet, so the timeout measures the time since the
    // last packet, not the length of the track.
    tb_timer timer;
    std::uint32_t timeout_ms = 0;
    // Set once by the first expiry, so the message prints once; open_track and ffmpeg_play use it
    // to tell a stall from a plain end or failure.
    bool timed_out = false;
};

// The filter graph used when normalisation is on; the filters belong to it.
struct filter_graph {
    graph_ptr graph;
    AVFilterContext *source = nullptr;
    AVFilterContext *sink = nullptr;
};

// What the resampler was built for; a frame that differs rebuilds it.
struct resampler_input {
    int format = AV_SAMPLE_FMT_NONE;
    int rate = 0;
    int channels = 0;
};

// One attempt at a track; everything is freed when it goes out of scope.
struct track_state {
    // Members are destroyed in reverse order of declaration, so the sample buffer, filters,
    // resampler and codec context all go before the format context.
    track_state(player &owner, std::string_view track_url) : p(owner), url(track_url) {}

    player &p;
    // A view of the caller's string, which must outlive the attempt.
    std::string_view url;
    io_guard io;
    format_ptr format;
    int audio_index = -1;
    AVStream *stream = nullptr;
    codec_ptr codec;
    frame_ptr frame;
    frame_ptr filtered;
    swr_ptr resampler;
    resampler_input resampler_in;
    filter_graph filters;
    std::uint32_t output_rate = 0;
    bool network = false; // not a local file: may be a live stream
    samples_ptr samples;
    // Counted in frames; the buffer holds samples_capacity * frame_bytes bytes.
    int samples_capacity = 0; // frames
    // Whole seconds; 0 when the length is unknown, which ffmpeg_play takes as a live stream on the
    // network.
    std::uint64_t time_total = 0;
};

std::uint32_t tick_count() {
    return tb_clock_ms();
}

void print_error(const char *message, int code) {
    // A code of 0 is success, so nothing is printed.
    if (code == 0)
        return;
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    // av_strerror returns a negative value when it has no text for the code.
    if (av_strerror(code, text.data(), text.size()) < 0)
        std::printf("%s (%d: UNKNOWN_ERROR)\n", message, code);
    else
        std::printf("%s (%d: %s)\n", message, code, text.data());
}

// FFmpeg calls this during blocking I/O; a nonzero return aborts the operation, which then fails
// with AVERROR_EXIT.
int interrupt_cb(void *opaque) {
    auto &io = *static_cast<io_guard *>(opaque);
    // A replaced decoder gives up its blocking read at once.
    if (!player_running(*io.owner))
        return 1;
    if (!tb_timer_expired(io.timer))
        return 0;
    if (!io.timed_out) {
        io.timed_out = true;
        std::printf("player_ffmpeg: IO timeout error.\n");
    }
    return 1;
}

void start_ffmpeg() {
    std::call_once(ffmpeg_started, [] {
        avformat_network_init();
        std::printf("ffmpeg version: %s\n", av_version_info());
    });
}

void default_layout(AVChannelLayout &layout, int channels) {
    // A count of 0 or below also falls through to stereo; above 2, FFmpeg picks its default layout
    // for that count.
    if (channels == 1) {
        layout = AV_CHANNEL_LAYOUT_MONO;
    } else if (channels <= 2) {
        layout = AV_CHANNEL_LAYOUT_STEREO;
    } else {
        av_channel_layout_default(&layout, channels);
    }
}

// The stream's layout, or the usual one for its channel count when it
// declares none.
void input_layout(const AVCodecContext &codec, int channels, AVChannelLayout &layout) {
    // The codec's own layout is used only when it has a defined order and the same channel count
    // as asked for, so a resampler rebuilt for a frame whose channel count changed falls back to
    // the default layout for the new count.
    if (codec.ch_layout.order != AV_CHANNEL_ORDER_UNSPEC &&
        codec.ch_layout.nb_channels == channels &&
        av_channel_layout_copy(&layout, &codec.ch_layout) == 0)
        return;
    default_layout(layout, channels);
}

std::string layout_name(const AVChannelLayout &layout) {
    std::array<char, 64> name{};
    // A negative return means the layout could not be described.
    if (av_channel_layout_describe(&layout, name.data(), name.size()) < 0)
        return "unknown";
    return name.data();
}

int find_audio_stream(const AVFormatContext &format) {
    // The first audio stream by index wins; other streams (cover art, video) are skipped later in
    // the read loop.
    for (unsigned i = 0; i < format.nb_streams; ++i)
        if (format.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            return static_cast<int>(i);
    return -1;
}

void print_stream_information(const AVCodec &decoder, const AVCodecContext &codec, int index) {
    std::fprintf(stderr, "Codec: %s\n", decoder.long_name);
    if (decoder.sample_fmts) {
        std::fprintf(stderr, "Supported sample formats: ");
        // The supported format list ends with AV_SAMPLE_FMT_NONE.
        for (int i = 0; decoder.sample_fmts[i] != AV_SAMPLE_FMT_NONE; ++i)
            std::fprintf(stderr, "%s%s", i ? ", " : "",
                         av_get_sample_fmt_name(decoder.sample_fmts[i]));
        std::fprintf(stderr, "\n");
    }
    const char *format_name = av_get_sample_fmt_name(codec.sample_fmt);
    std::fprintf(stderr, "---------\n");
    std::fprintf(stderr, "Stream:        %7d\n", index);
    std::fprintf(stderr, "Sample Format: %7s\n", format_name ? format_name : "none");
    std::fprintf(stderr, "Sample Rate:   %7d\n", codec.sample_rate);
    std::fprintf(stderr, "Sample Size:   %7d\n", av_get_bytes_per_sample(codec.sample_fmt));
    std::fprintf(stderr, "Channels:      %7d\n", codec.ch_layout.nb_channels);
    std::fprintf(stderr, "Planar:        %7d\n", av_sample_fmt_is_planar(codec.sample_fmt));
}

// "MP3 (MPEG audio layer 3), 320 kb/s, 44100 Hz, stereo (32 bit)"
std::string stream_information(const AVCodec &decoder, const AVCodecContext &codec,
                               const AVStream &stream) {
    std::string text = decoder.long_name ? decoder.long_name : decoder.name;
    std::int64_t bit_rate = 0;
    // Only codecs with a fixed sample size (PCM) give a positive value: 16-bit stereo at 44100 Hz
    // gives 44100 * 2 * 16 = 1411200 b/s, shown as "1411 kb/s".
    const int bits = av_get_bits_per_sample(codec.codec_id);
    if (bits > 0)
        bit_rate = std::int64_t{codec.sample_rate} * codec.ch_layout.nb_channels * bits;
    else
        bit_rate = stream.codecpar->bit_rate ? stream.codecpar->bit_rate : codec.bit_rate;
    std::array<char, 64> piece{};
    // Rates below 1000 b/s, unknown ones included, are left out.
    if (bit_rate / 1000 != 0) {
        std::snprintf(piece.data(), piece.size(), ", %lld kb/s",
                      static_cast<long long>(bit_rate / 1000));
        text += piece.data();
    }
    if (codec.sample_rate > 0) {
        std::snprintf(piece.data(), piece.size(), ", %d Hz, ", codec.sample_rate);
        text += piece.data();
    }
    layout_owner layout; // an undeclared layout is named as it is played
    input_layout(codec, codec.ch_layout.nb_channels, layout.layout);
    text += layout_name(layout.layout);
    // The width is that of the decoder's sample format: a planar float decoder shows "(32 bit)".
    std::snprintf(piece.data(), piece.size(), " (%d bit)",
                  av_get_bytes_per_sample(codec.sample_fmt) * 8);
    text += piece.data();
    // Cut to 255 characters so that the text fits a 256-byte player_text with its terminating NUL.
    return text.substr(0, 255);
}

bool init_resampler(track_state &t, int format, int rate, int channels) {
    layout_owner in;
    // The resampler input may differ from the codec's current settings: handle_frame passes the
    // values of a frame whose format changed.
    input_layout(*t.codec, channels, in.layout);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO; // FFmpeg 5 takes it as non-const
    SwrContext *raw = nullptr;
    // Output is always packed signed 16-bit stereo at t.output_rate, so t.output_rate must be set
    // before the first call.
    if (swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, static_cast<int>(t.output_rate),
                            &in.layout, static_cast<AVSampleFormat>(format), rate, 0, nullptr) < 0)
        return false;
    // From here on the context is owned, so each failure path below frees it.
    swr_ptr resampler(raw);
    // The wire carries the right channel first. Other layouts (5.1, say)
    // are mixed down without the map; mono is spread to both channels.
    if (av_channel_layout_compare(&in.layout, &stereo) == 0 &&
        swr_set_channel_mapping(resampler.get(), swap_channels.data()) < 0)
        return false;
    // On any failure t.resampler and t.resampler_in keep their old values, so a frame that
    // triggered the rebuild is dropped by handle_frame.
    if (swr_init(resampler.get()) < 0)
        return false;
    // Stored only after a successful init; the record of its input lets handle_frame detect frames
    // that need a new one.
    t.resampler = std::move(resampler);
    t.resampler_in = {format, rate, channels};
    return true;
}

bool init_filters(track_state &t) {
    const AVFilter *abuffer = avfilter_get_by_name("abuffer");
    const AVFilter *abuffersink = avfilter_get_by_name("abuffersink");
    graph_ptr graph(avfilter_graph_alloc());
    if (!abuffer || !abuffersink || !graph)
        return false;
    const AVCodecContext &codec = *t.codec;
    layout_owner in;
    input_layout(codec, codec.ch_layout.nb_channels, in.layout);
    std::array<char, 512> args{};
    // The buffer source is told the codec's rate, format and layout, with a time base of one
    // sample: at 44100 Hz that is time_base=1/44100.
    std::snprintf(args.data(), args.size(),
                  "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", 1,
                  codec.sample_rate, codec.sample_rate, av_get_sample_fmt_name(codec.sample_fmt),
                  layout_name(in.layout).c_str());
    AVFilterContext *source = nullptr;
    if (avfilter_graph_create_filter(&source, abuffer, "in", args.data(), nullptr, graph.get()) <
        0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot create audio buffer source\n");
        return false;
    }
    AVFilterContext *sink = nullptr;
    if (avfilter_graph_create_filter(&sink, abuffersink, "out", nullptr, nullptr, graph.get()) <
        0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot create audio buffer sink\n");
        return false;
    }
    // Lists for av_opt_set_int_list end with the -1 terminator passed as its fourth argument.
    const std::array<int, 2> formats = {AV_SAMPLE_FMT_S16, -1};
    if (av_opt_set_int_list(sink, "sample_fmts", formats.data(), -1, AV_OPT_SEARCH_CHILDREN) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot set output sample format\n");
        return false;
    }
    if (av_opt_set(sink, "ch_layouts", "stereo", AV_OPT_SEARCH_CHILDREN) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot set output channel layout\n");
        return false;
    }
    // The sink accepts only the rate that player_prepare switched the output to.
    const std::array<int, 2> rates = {static_cast<int>(t.output_rate), -1};
    if (av_opt_set_int_list(sink, "sample_rates", rates.data(), -1, AV_OPT_SEARCH_CHILDREN) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot set output sample rate\n");
        return false;
    }
    // Resample, force 16-bit stereo, right channel first, ReplayGain.
    std::array<char, 256> description{};
    // volume=replaygain=track applies the track gain carried in the frames' ReplayGain side data;
    // channelmap=map=1|0 swaps the channels as swap_channels does for the resampler path.
    std::snprintf(description.data(), description.size(),
                  "aresample=%u,aformat=sample_fmts=s16:channel_layouts=stereo,"
                  "channelmap=map=1|0,volume=replaygain=track",
                  t.output_rate);
    inout_ptr outputs(avfilter_inout_alloc());
    inout_ptr inputs(avfilter_inout_alloc());
    if (!outputs || !inputs)
        return false;
    // The "in" label of the description is fed by the source filter and its "out" label feeds the
    // sink.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    // avfilter_graph_parse_ptr may replace or free the lists, so ownership is handed over for the
    // call and taken back for whatever it leaves.
    AVFilterInOut *in_list = inputs.release();
    AVFilterInOut *out_list = outputs.release();
    const int parsed =
        avfilter_graph_parse_ptr(graph.get(), description.data(), &in_list, &out_list, nullptr);
    inputs.reset(in_list);
    outputs.reset(out_list);
    if (parsed < 0 || avfilter_graph_config(graph.get(), nullptr) < 0)
        return false;
    // After configuration the sink's input link shows the format actually negotiated.
    const AVFilterLink &link = *sink->inputs[0];
    av_log(nullptr, AV_LOG_INFO, "Output: srate:%dHz fmt:%s chlayout:%s\n", link.sample_rate,
           av_get_sample_fmt_name(static_cast<AVSampleFormat>(link.format)),
           layout_name(link.ch_layout).c_str());
    // Stored only on full success; on any earlier return graph_ptr frees the graph and the filters
    // in it.
    t.filters = {std::move(graph), source, sink};
    return true;
}

bool ensure_samples(track_state &t, int frames) {
    // The buffer only grows: a frame needing fewer frames than the capacity reuses it.
    if (frames <= t.samples_capacity && t.samples)
        return true;
    std::uint8_t *raw = nullptr;
    // Alignment 1 gives a packed buffer of exactly frames * 4 bytes.
    if (av_samples_alloc(&raw, nullptr, 2, frames, AV_SAMPLE_FMT_S16, 1) < 0) {
        std::printf(t.samples ? "player_ffmpeg: Failed to alloc output samples buffer\n"
                              : "player_ffmpeg: Could not allocate destination samples\n");
        return false;
    }
    // The old buffer, if any, is freed by reset; the new capacity is exactly the request.
    t.samples.reset(raw);
    t.samples_capacity = frames;
    return true;
}

void push_frames(track_state &t, const std::uint8_t *data, int frames) {
    // Nothing is pushed once the thread is no longer the producer.
    if (frames <= 0 || !player_running(t.p))
        return;
    // player_push waits for room in the FIFO, so a full FIFO blocks the decoder here.
    player_push(t.p, std::span(data, static_cast<std::size_t>(frames) * frame_bytes));
}

// Converts one decoded frame (or, with a null frame, what the resampler
// still holds) and pushes it.
void handle_frame(track_state &t, const AVFrame *frame) {
    // The resampler is rebuilt whenever a frame's format, rate or channel count differs from what
    // it was built for; a null frame (the final flush) never triggers this.
    if (frame &&
        (frame->format != t.resampler_in.format || frame->sample_rate != t.resampler_in.rate ||
         frame->ch_layout.nb_channels != t.resampler_in.channels)) {
        // A stream whose format changes midway (HE-AAC, say) gets a
        // resampler of its own rather than garbled audio.
        if (!init_resampler(t, frame->format, frame->sample_rate, frame->ch_layout.nb_channels))
            return;
    }
    if (!t.resampler)
        return;
    const int in_frames = frame ? frame->nb_samples : 0;
    // Output frames needed for the resampler's buffered input plus this frame, rounded up: 1152
    // input frames at 22050 Hz to 44100 Hz with no delay gives 2304.
    const std::int64_t wanted =
        av_rescale_rnd(swr_get_delay(t.resampler.get(), t.resampler_in.rate) + in_frames,
                       t.output_rate, t.resampler_in.rate, AV_ROUND_UP);
    // The upper bound keeps wanted * 4 bytes within an int for av_samples_alloc.
    if (wanted <= 0 || wanted > INT32_MAX / 4 || !ensure_samples(t, static_cast<int>(wanted)))
        return;
    std::uint8_t *out = t.samples.get();
    // With a null input swr_convert returns what the resampler still buffers.
    const int converted = swr_convert(
        t.resampler.get(), &out, t.samples_capacity,
        frame ? const_cast<const std::uint8_t **>(frame->extended_data) : nullptr, in_frames);
    if (converted > 0)
        push_frames(t, t.samples.get(), converted);
}

void handle_filtered_frame(track_state &t, const AVFrame &frame) {
    // The sink delivers packed 16-bit stereo, so every sample is in data[0] and nb_samples counts
    // frames.
    push_frames(t, frame.data[0], frame.nb_samples);
}

void pull_filtered(track_state &t) {
    // Stops when the sink has no more output (EAGAIN or end of stream) or the decoder was
    // replaced.
    while (player_running(t.p) && av_buffersink_get_frame(t.filters.sink, t.filtered.get()) >= 0) {
        handle_filtered_frame(t, *t.filtered);
        // The frame is reused for the next pull, so its buffers are released each time.
        av_frame_unref(t.filtered.get());
    }
}

// Passes every frame the decoder has ready through the graph or the
// resampler. Returns 0 or an FFmpeg error.
int receive_frames(track_state &t) {
    int result = 0;
    while (player_running(t.p)) {
        result = avcodec_receive_frame(t.codec.get(), t.frame.get());
        if (result < 0)
            break;
        if (t.filters.graph) {
            // KEEP_REF leaves the frame's reference in place, so it is released here in both
            // outcomes.
            const int fed = av_buffersrc_add_frame_flags(t.filters.source, t.frame.get(),
                                                         AV_BUFFERSRC_FLAG_KEEP_REF);
            av_frame_unref(t.frame.get());
            if (fed < 0) {
                // A feed failure ends this round; result still holds the 0 of the last receive, so
                // the caller does not see it as an error.
                av_log(nullptr, AV_LOG_ERROR, "Error while feeding the audio filtergraph\n");
                break;
            }
            pull_filtered(t);
        } else {
            handle_frame(t, t.frame.get());
            av_frame_unref(t.frame.get());
        }
    }
    // EAGAIN (the decoder needs more input) and EOF (fully drained) are normal ends and map to 0.
    return result == AVERROR(EAGAIN) || result == AVERROR_EOF ? 0 : result;
}

int decode(track_state &t, const AVPacket &packet) {
    const int sent = avcodec_send_packet(t.codec.get(), &packet);
    // EAGAIN is logged and reported as success; the caller releases the packet either way.
    if (sent == AVERROR(EAGAIN)) {
        std::printf("player_ffmpeg: avcodec_send_packet returns EAGAIN.\n");
        return 0;
    }
    if (sent < 0)
        return sent;
    return receive_frames(t);
}

// End of input: what the decoder, the graph and the resampler still hold.
void drain(track_state &t, bool end_of_file) {
    // A null packet puts the decoder into draining mode, and receive_frames then takes its
    // remaining frames.
    if (avcodec_send_packet(t.codec.get(), nullptr) >= 0) {
        const int result = receive_frames(t);
        if (result < 0)
            print_error("Receive error.", result);
    }
    // Without end_of_file only the decoder is drained; what the graph or the resampler still
    // buffers is not pushed.
    if (!end_of_file)
        return;
    if (t.filters.graph) {
        // A null frame marks end of stream at the buffer source, which flushes what aresample
        // buffers.
        if (av_buffersrc_add_frame(t.filters.source, nullptr) >= 0)
            pull_filtered(t);
    } else if (t.resampler) {
        // A null frame makes handle_frame flush the resampler's delay.
        handle_frame(t, nullptr);
    }
}

std::uint64_t track_length(const AVFormatContext &format, const AVStream &stream) {
    // The stream's own duration is preferred: 441000 ticks at a time base of 1/44100 gives 10 s.
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && stream.time_base.den != 0) {
        const double seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
        return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    }
    // The container's duration is in AV_TIME_BASE units (microseconds): 183500000 gives 183 s.
    if (format.duration != AV_NOPTS_VALUE && format.duration > 0)
        return static_cast<std::uint64_t>(format.duration / AV_TIME_BASE);
    return 0;
}

std::uint64_t packet_position(const AVPacket &packet, const AVStream &stream) {
    // Packets without a timestamp or before the start report position 0.
    if (packet.pts == AV_NOPTS_VALUE || packet.pts <= 0 || stream.time_base.den == 0)
        return 0;
    // Converted to whole seconds: pts 1323000 at 1/44100 gives 30.
    return static_cast<std::uint64_t>(static_cast<double>(packet.pts) * av_q2d(stream.time_base));
}

void poll_metadata(track_state &t) {
    std::uint8_t *value = nullptr;
    // The ICY packet is read as an option of the format context, found through
    // AV_OPT_SEARCH_CHILDREN.
    if (av_opt_get(t.format.get(), "icy_metadata_packet", AV_OPT_SEARCH_CHILDREN, &value) < 0 ||
        !value)
        return;
    const std::string packet(reinterpret_cast<const char *>(value));
    av_free(value);
    // An empty packet or the "-" marker set below means nothing new arrived since the last poll.
    if (packet.empty() || packet == "-")
        return;
    if (const auto title = player_ffmpeg_icy_title(packet))
        player_set_track_info(t.p, *title);
    // The packet stays until the server sends the next one: mark it taken.
    av_opt_set(t.format.get(), "icy_metadata_packet", "-", AV_OPT_SEARCH_CHILDREN);
}

void carry_out_seek(track_state &t) {
    // The target is in seconds, converted through microseconds into the stream's time base: 30 s
    // at 1/44100 gives 1323000.
    const auto seconds = static_cast<std::int64_t>(t.p.seek_position.load());
    const std::int64_t target =
        av_rescale_q(seconds * 1000000, AVRational{1, 1000000}, t.stream->time_base);
    // AVSEEK_FLAG_BACKWARD lands on a keyframe at or before the target.
    if (av_seek_frame(t.format.get(), t.audio_index, target, AVSEEK_FLAG_BACKWARD) < 0)
        std::printf("player_ffmpeg: Error while seeking.\n");
    else
        avcodec_flush_buffers(t.codec.get());
    // Only the current producer flushes and clears the request, so audio and a seek request of a
    // successor are left alone; queued audio from before the seek is dropped even when the seek
    // itself failed.
    if (player_running(t.p)) {
        fifo_flush(t.p.fifo);
        t.p.seek_pending.store(false);
    }
}

int fail_decoder(player &p) {
    player_callback(p, player_reason_decoder_error);
    // A failed result ends player_ffmpeg_retry, since only player_ffmpeg_reconnect repeats an
    // attempt.
    return player_ffmpeg_failed;
}

// Opens and sets up the track; on failure reports and returns the result.
std::optional<int> open_track(track_state &t) {
    AVDictionary *raw_options = nullptr;
    // icy=1 asks an HTTP server for ICY metadata, which poll_metadata reads; reconnect=1 lets
    // FFmpeg's HTTP layer reconnect on its own.
    av_dict_set(&raw_options, "icy", "1", 0);
    av_dict_set(&raw_options, "reconnect", "1", 0);
    if (t.network) {
        // The probe limits apply only to network input; local files keep FFmpeg's defaults.
        av_dict_set(&raw_options, "probesize", network_probe_bytes.data(), 0);
        av_dict_set(&raw_options, "formatprobesize", network_probe_bytes.data(), 0);
    }
    std::unique_ptr<AVDictionary, dictionary_closer> options_owner;
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) {
        av_dict_free(&raw_options);
        std::printf("player_ffmpeg: Error opening file %.*s.\n", static_cast<int>(t.url.size()),
                    t.url.data());
        player_callback(t.p, player_reason_open_error);
        return player_ffmpeg_failed;
    }
    // Installed before opening, so that interrupt_cb can abort the open's blocking reads too.
    raw->interrupt_callback = AVIOInterruptCB{interrupt_cb, &t.io};
    tb_timer_restart(t.io.timer, t.io.timeout_ms);
    // A NUL-terminated copy, since the view may not end with one.
    const std::string url(t.url);
    // On failure avformat_open_input frees the context itself.
    const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &raw_options);
    // avformat_open_input consumes the options it used and leaves the rest in the dictionary,
    // which is freed here in both outcomes.
    options_owner.reset(raw_options);
    if (opened < 0) {
        std::printf("player_ffmpeg: Error opening file %s.\n", url.c_str());
        player_callback(t.p, player_reason_open_error);
        // An open aborted by the I/O timeout counts as a connection problem and is retried; any
        // other failure ends the track.
        return t.io.timed_out ? player_ffmpeg_reconnect : player_ffmpeg_failed;
    }
    t.format.reset(raw);

    int result = avformat_find_stream_info(t.format.get(), nullptr);
    if (result < 0) {
        print_error("player_ffmpeg: Could not find stream information.", result);
        return fail_decoder(t.p);
    }
    t.audio_index = find_audio_stream(*t.format);
    if (t.audio_index < 0) {
        std::printf("player_ffmpeg: None of the available %u streams are audio streams.\n",
                    t.format->nb_streams);
        return fail_decoder(t.p);
    }
    t.stream = t.format->streams[t.audio_index];
    const AVCodec *decoder = avcodec_find_decoder(t.stream->codecpar->codec_id);
    if (!decoder) {
        std::printf("player_ffmpeg: Decoder not found. The codec is not supported.\n");
        return fail_decoder(t.p);
    }
    t.codec.reset(avcodec_alloc_context3(decoder));
    if (!t.codec) {
        std::printf("player_ffmpeg: Could not allocate a decoding context.\n");
        return fail_decoder(t.p);
    }
    result = avcodec_parameters_to_context(t.codec.get(), t.stream->codecpar);
    if (result >= 0) {
        const AVSampleFormat native =
            decoder->sample_fmts ? decoder->sample_fmts[0] : t.codec->sample_fmt;
        // Asks for the packed variant of the decoder's native format (planar float becomes packed
        // float); the decoder may ignore the request, which is why the resampler and the filters
        // take what the codec reports.
        t.codec->request_sample_fmt = av_get_packed_sample_fmt(native);
        t.codec->pkt_timebase = t.stream->time_base;
        result = avcodec_open2(t.codec.get(), decoder, nullptr);
    }
    if (result < 0) {
        print_error("player_ffmpeg: Error setting codec context parameters.", result);
        return fail_decoder(t.p);
    }
    print_stream_information(*decoder, *t.codec, t.audio_index);

    t.frame.reset(av_frame_alloc());
    t.filtered.reset(av_frame_alloc());
    if (!t.frame || !t.filtered)
        return fail_decoder(t.p);
    // The output rate must be known before the resampler and the filters are built, since both
    // convert to it.
    t.output_rate = player_ffmpeg_output_rate(t.codec->sample_rate);
    // Waits until audio at another rate has played out and switches the output rate; it gives up
    // when the decoder is replaced.
    player_prepare(t.p, t.output_rate);
    // Built even when normalisation is on, so that a graph that fails to build leaves the
    // resampler path in place.
    if (!init_resampler(t, t.codec->sample_fmt, t.codec->sample_rate,
                        t.codec->ch_layout.nb_channels))
        return fail_decoder(t.p);
    if (t.p.normalize_audio.load() && !init_filters(t)) {
        std::printf("Unable to init filter graph:\n");
        // Clears a partly built graph so that receive_frames takes the resampler path.
        t.filters = {};
    }
    t.time_total = track_length(*t.format, *t.stream);
    // Rewinds to the start after stream probing; a failure is only printed and playing goes on.
    if (av_seek_frame(t.format.get(), t.audio_index, 0, AVSEEK_FLAG_BACKWARD) < 0)
        std::printf("player_ffmpeg: Error while pre-seeking.\n");
    // stream_information keeps the text within 255 characters, so it fits the decoder status.
    player_set_decoder_status(t.p, stream_information(*decoder, *t.codec, *t.stream));
    return std::nullopt;
}

int ffmpeg_play(player &p, std::string_view url, int &attempts) {
    std::printf("player_ffmpeg: playing \"%.*s\"\n", static_cast<int>(url.size()), url.data());
    // An empty URL fails before FFmpeg is touched and without a callback.
    if (url.empty()) {
        std::printf("player_ffmpeg: empty path\n");
        return player_ffmpeg_failed;
    }
    start_ffmpeg();
    track_state t{p, url};
    t.network = player_ffmpeg_is_network(url);
    t.io.owner = &p;
    t.io.timeout_ms = io_timeout_ms.load();
    // On failure open_track has already reported to the source.
    if (const auto failed = open_track(t))
        return *failed;

    packet_ptr packet(av_packet_alloc());
    if (!packet)
        return fail_decoder(p);
    int result = player_ffmpeg_done;
    bool end_of_file = false;
    // A live stream (a network stream of unknown length) has no end: when
    // the server closes or drops it (a source that went away, a restart) it
    // is opened again, and what is queued plays on meanwhile. A stall (the
    // I/O timeout) still ends the track.
    const bool live = t.network && t.time_total == 0;
    // Set when a read error on a live stream is retried: the queued audio then plays on while the
    // attempt reconnects.
    bool keep_queued = false;
    std::uint32_t last_poll = tick_count();
    // Restarted after opening, so time spent probing does not count against the first read.
    tb_timer_restart(t.io.timer, t.io.timeout_ms);
    while (player_running(p)) {
        const int read = av_read_frame(t.format.get(), packet.get());
        if (read == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(try_again_wait);
            // Retries after a short sleep; this path does not restart the I/O timer.
            continue;
        }
        // AVERROR_EXIT comes from interrupt_cb: a replaced decoder or a stall; only a real EOF
        // without a timeout counts as the end of the track.
        if (read == AVERROR_EOF || read == AVERROR_EXIT) {
            std::printf("player_ffmpeg: EOF\n");
            end_of_file = read == AVERROR_EOF && !t.io.timed_out;
            // A live stream that ended is reopened by player_ffmpeg_retry; a track of known length
            // ends with player_ffmpeg_done.
            if (end_of_file && live) {
                result = player_ffmpeg_reconnect;
                std::printf("player_ffmpeg: live stream ended, reconnecting\n");
            }
            break;
        }
        if (read < 0) {
            // Any other read error is retried; only a live stream keeps its queued audio
            // meanwhile.
            result = player_ffmpeg_reconnect;
            keep_queued = live;
            print_error("Read error.", read);
            break;
        }
        // Every packet read resets the count of consecutive reconnect attempts, so
        // player_ffmpeg_retry's limit counts only attempts that got nothing.
        attempts = 0;
        if (packet->stream_index != t.audio_index) {
            av_packet_unref(packet.get());
            continue;
        }
        // While a seek is pending the packets still come from the old position, so the time shown
        // and the output preparation wait for the seek.
        if (player_running(p) && !p.seek_pending.load()) {
            player_set_status_time(p, t.time_total, packet_position(*packet, *t.stream));
            player_tamber_prepare(p, t.output_rate);
        }
        const int decoded = decode(t, *packet);
        av_packet_unref(packet.get());
        // A packet that fails to decode is logged and skipped; the track goes on.
        if (decoded < 0) {
            print_error("Decode error.", decoded);
        } else {
            // The seek runs after the current packet was decoded, between two reads.
            if (player_running(p) && p.seek_pending.load())
                carry_out_seek(t);
            const std::uint32_t now = tick_count();
            // Unsigned subtraction gives the right interval even when the millisecond clock wraps.
            if (now - last_poll > metadata_poll_ms) {
                last_poll = now;
                poll_metadata(t);
            }
        }
        tb_timer_restart(t.io.timer, t.io.timeout_ms);
    }
    // A replaced decoder pushes nothing more; its successor owns the FIFO.
    if (player_running(p))
        drain(t, end_of_file || keep_queued);
    // A stopped, replaced, stalled or failed track drops its queued audio; a
    // track that ended, or a live stream about to be reopened, leaves it to
    // the output.
    if (!end_of_file && !keep_queued)
        player_flush_unless_replaced(p);
    // Only the current producer clears the request, so a seek asked of a successor stays pending.
    if (player_running(p))
        p.seek_pending.store(false);
    std::printf("player_ffmpeg: stopped (%d) \"%s\"\n", result, std::string(url).c_str());
    // Only a finished track reports end_of_track; reconnect and failure return without a callback
    // here, and player_callback does nothing for a replaced decoder.
    if (result == player_ffmpeg_done)
        player_callback(p, player_reason_end_of_track);
    return result;
}

} // namespace

// Affects attempts that start after the call; a running attempt keeps the timeout it read.
void player_ffmpeg_configure(const player_ffmpeg_settings &settings) {
    io_timeout_ms.store(settings.io_timeout_ms);
    attempt_limit.store(settings.attempts);
}

player_ffmpeg_settings player_ffmpeg_configuration() {
    return {io_timeout_ms.load(), attempt_limit.load()};
}

int player_ffmpeg_retry(const std::function<int(int &attempts)> &attempt,
                        const std::function<bool()> &running, int limit) {
    int attempts = 0;
    int result = player_ffmpeg_failed;
    // With a limit of 0, or when the producer was already replaced, no attempt runs and the result
    // is player_ffmpeg_failed.
    while (running() && attempts < limit) {
        result = attempt(attempts);
        // Any result other than player_ffmpeg_reconnect ends the loop at once; only reconnects
        // count against the limit.
        if (result != player_ffmpeg_reconnect)
            break;
        // The attempt may have reset the count to 0 after reading packets, so with a limit of 3,
        // three reconnects in a row without a packet end the loop with player_ffmpeg_reconnect.
        ++attempts;
        std::printf("player_ffmpeg: Trying to reconnect ... %d.\n", attempts);
    }
    return result;
}

int player_ffmpeg_play(player &p, std::string_view url) {
    // Retries stop once the thread is no longer the producer; the limit is read once per track.
    return player_ffmpeg_retry([&](int &attempts) { return ffmpeg_play(p, url, attempts); },
                               [&] { return player_running(p); }, attempt_limit.load());
}

std::uint32_t player_ffmpeg_output_rate(int stream_rate) {
    // Below 8000 Hz, unknown rates included, the output takes 44100 Hz.
    if (stream_rate < 8000)
        return 44100;
    auto rate = static_cast<std::uint32_t>(stream_rate);
    // Halves high rates, then doubles low ones: 96000 gives 48000, 88200 gives 44100, 22050 gives
    // 44100 and 8000 gives 32000 after two doublings.
    while (rate > 48000)
        rate /= 2;
    while (rate < 32000)
        rate *= 2;
    return rate;
}

bool player_ffmpeg_is_network(std::string_view url) {
    const auto colon = url.find("://");
    // Paths without "://" are local: "/music/a.mp3" is not network, nor is "://x" with an empty
    // scheme.
    if (colon == std::string_view::npos || colon == 0)
        return false;
    const std::string_view scheme = url.substr(0, colon);
    const bool plain = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    return plain && scheme != "file";
}

std::optional<std::string> player_ffmpeg_icy_title(std::string_view packet) {
    // A packet such as "StreamTitle='Artist - Song';StreamUrl='';" yields "Artist - Song"; any
    // other start yields no title.
    constexpr std::string_view prefix = "StreamTitle='";
    if (!packet.starts_with(prefix))
        return std::nullopt;
    // The end is searched after the prefix: its own quote must not end an
    // empty title.
    std::string_view title = packet.substr(prefix.size());
    // Without a closing "';" the rest of the packet is taken as the title; "StreamTitle='';" gives
    // an empty title.
    title = title.substr(0, title.find("';"));
    // When charset_utf8_check gives false the text is returned unchanged; otherwise it is
    // converted from ISO-8859-1, and the raw text is kept when conversion yields nothing.
    if (!charset_utf8_check(title))
        return std::string(title);
    if (auto converted = charset_iso_8859_1_to_utf8(title))
        return converted;
    return std::string(title);
}
