/*
 * Lists, as a constant table, the FFmpeg demuxers, decoders, parsers, input protocols and filters
 * the decoder pipeline relies on, and checks the linked FFmpeg for each entry.
 * player_ffmpeg_component_present dispatches on an entry's kind to the matching FFmpeg lookup.
 * Parsers and protocols have no lookup by name, so they go through local helpers that walk
 * FFmpeg's iterators. player_ffmpeg_components_missing runs that check over the whole table, and
 * player_ffmpeg_tls_library reads libavformat's build configuration string. Nothing is kept
 * between calls, so each check queries FFmpeg afresh.
 */
#include "audio/player_ffmpeg_components.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
}

#include <array>

namespace {

using enum player_ffmpeg_kind;

// std::to_array deduces the element count, so entries can be added or removed without touching a
// size; the table's order is the order in which missing components are reported.
constexpr std::array components = std::to_array<player_ffmpeg_component>({
    // Demuxers, by FFmpeg's short names (matroska also reads webm, mov mp4).
    {demuxer, "aac"},
    {demuxer, "ac3"},
    {demuxer, "aiff"},
    {demuxer, "ape"},
    {demuxer, "asf"},
    {demuxer, "au"},
    {demuxer, "avi"},
    {demuxer, "dsf"},
    {demuxer, "flac"},
    {demuxer, "flv"},
    {demuxer, "image2"},
    {demuxer, "m4v"},
    {demuxer, "matroska"},
    {demuxer, "webm"},
    {demuxer, "mov"},
    {demuxer, "mp4"},
    {demuxer, "mp3"},
    {demuxer, "mpc"},
    {demuxer, "mpc8"},
    {demuxer, "ogg"},
    {demuxer, "rm"},
    {demuxer, "shn"},
    {demuxer, "tak"},
    {demuxer, "tta"},
    {demuxer, "wav"},
    {demuxer, "wv"},
    {demuxer, "xwma"},
    {demuxer, "alaw"},
    {demuxer, "mulaw"},
    {demuxer, "f32be"},
    {demuxer, "f32le"},
    {demuxer, "f64be"},
    {demuxer, "f64le"},
    {demuxer, "s8"},
    {demuxer, "s16be"},
    {demuxer, "s16le"},
    {demuxer, "s24be"},
    {demuxer, "s24le"},
    {demuxer, "s32be"},
    {demuxer, "s32le"},
    {demuxer, "u8"},
    {demuxer, "u16be"},
    {demuxer, "u16le"},
    {demuxer, "u24be"},
    {demuxer, "u24le"},
    {demuxer, "u32be"},
    {demuxer, "u32le"},
    // Decoders.
    {decoder, "aac"},
    {decoder, "aac_fixed"},
    {decoder, "aac_latm"},
    {decoder, "ac3"},
    {decoder, "ac3_fixed"},
    {decoder, "eac3"},
    {decoder, "alac"},
    {decoder, "als"},
    {decoder, "ape"},
    {decoder, "atrac1"},
    {decoder, "atrac3"},
    {decoder, "dsd_lsbf"},
    {decoder, "dsd_msbf"},
    {decoder, "dsd_lsbf_planar"},
    {decoder, "dsd_msbf_planar"},
    {decoder, "flac"},
    {decoder, "gsm"},
    {decoder, "gsm_ms"},
    {decoder, "mp1"},
    {decoder, "mp1float"},
    {decoder, "mp2"},
    {decoder, "mp2float"},
    {decoder, "mp3"},
    {decoder, "mp3float"},
    {decoder, "mp3adu"},
    {decoder, "mp3adufloat"},
    {decoder, "mp3on4"},
    {decoder, "mp3on4float"},
    {decoder, "mpc7"},
    {decoder, "mpc8"},
    {decoder, "opus"},
    {decoder, "real_144"},
    {decoder, "real_288"},
    {decoder, "ralf"},
    {decoder, "shorten"},
    {decoder, "tak"},
    {decoder, "tta"},
    {decoder, "vorbis"},
    {decoder, "wavpack"},
    {decoder, "wmalossless"},
    {decoder, "wmapro"},
    {decoder, "wmav1"},
    {decoder, "wmav2"},
    {decoder, "wmavoice"},
    {decoder, "pcm_alaw"},
    {decoder, "pcm_mulaw"},
    {decoder, "pcm_bluray"},
    {decoder, "pcm_dvd"},
    // Zork audio is ADPCM; FFmpeg's pcm_zork became adpcm_zork in 4.3.
    {decoder, "pcm_lxf"},
    {decoder, "adpcm_zork"},
    {decoder, "pcm_f16le"},
    {decoder, "pcm_f24le"},
    {decoder, "pcm_f32be"},
    {decoder, "pcm_f32le"},
    {decoder, "pcm_f64be"},
    {decoder, "pcm_f64le"},
    {decoder, "pcm_s8"},
    {decoder, "pcm_s8_planar"},
    {decoder, "pcm_s16be"},
    {decoder, "pcm_s16be_planar"},
    {decoder, "pcm_s16le"},
    {decoder, "pcm_s16le_planar"},
    {decoder, "pcm_s24be"},
    {decoder, "pcm_s24daud"},
    {decoder, "pcm_s24le"},
    {decoder, "pcm_s24le_planar"},
    {decoder, "pcm_s32be"},
    {decoder, "pcm_s32le"},
    {decoder, "pcm_s32le_planar"},
    {decoder, "pcm_s64be"},
    {decoder, "pcm_s64le"},
    {decoder, "pcm_u8"},
    {decoder, "pcm_u16be"},
    {decoder, "pcm_u16le"},
    {decoder, "pcm_u24be"},
    {decoder, "pcm_u24le"},
    {decoder, "pcm_u32be"},
    {decoder, "pcm_u32le"},
    // Parsers, by the name of the codec they serve.
    {parser, "aac"},
    {parser, "aac_latm"},
    {parser, "ac3"},
    {parser, "cook"},
    {parser, "dca"},
    {parser, "flac"},
    {parser, "gsm"},
    {parser, "mpegaudio"},
    {parser, "tak"},
    {parser, "vorbis"},
    // Input protocols: the named ones and the rest of the usual network set.
    {protocol, "file"},
    {protocol, "http"},
    {protocol, "https"},
    {protocol, "tcp"},
    {protocol, "tls"},
    {protocol, "hls"},
    {protocol, "crypto"},
    {protocol, "httpproxy"},
    {protocol, "udp"},
    {protocol, "rtp"},
    {protocol, "rtmp"},
    {protocol, "mmsh"},
    {protocol, "mmst"},
    {protocol, "ftp"},
    {protocol, "data"},
    {protocol, "pipe"},
    // Filters of the normalisation graph.
    {filter, "abuffer"},
    {filter, "abuffersink"},
    {filter, "aresample"},
    {filter, "aformat"},
    {filter, "channelmap"},
    {filter, "volume"},
});

// Maps a parser name from the table above to one codec id that parser must handle; only names
// listed here can ever be found as parsers.
struct parser_codec {
    std::string_view name;
    AVCodecID codec;
};

// A parser has no name of its own; it is found by a codec it serves.
constexpr std::array parser_codecs = std::to_array<parser_codec>({
    {"aac", AV_CODEC_ID_AAC},
    {"aac_latm", AV_CODEC_ID_AAC_LATM},
    {"ac3", AV_CODEC_ID_AC3},
    {"cook", AV_CODEC_ID_COOK},
    {"dca", AV_CODEC_ID_DTS},
    {"flac", AV_CODEC_ID_FLAC},
    {"gsm", AV_CODEC_ID_GSM},
    {"mpegaudio", AV_CODEC_ID_MP3},
    {"tak", AV_CODEC_ID_TAK},
    {"vorbis", AV_CODEC_ID_VORBIS},
});

// Finds the codec id for the name, where a later duplicate entry would win. It then walks every
// registered parser and reports a match when any slot of its codec_ids holds that id. For example,
// "mpegaudio" is looked up through AV_CODEC_ID_MP3.
bool parser_present(std::string_view name) {
    AVCodecID wanted = AV_CODEC_ID_NONE;
    for (const auto &entry : parser_codecs)
        if (entry.name == name)
            wanted = entry.codec;
    // A name absent from parser_codecs counts as missing; returning here also keeps
    // AV_CODEC_ID_NONE from being compared with the unused slots of codec_ids, which hold that
    // value.
    if (wanted == AV_CODEC_ID_NONE)
        return false;
    void *opaque = nullptr;
    while (const AVCodecParser *parser = av_parser_iterate(&opaque))
        for (int id : parser->codec_ids)
            if (id == wanted)
                return true;
    return false;
}

// Passing 0 to avio_enum_protocols enumerates input protocols only, so a protocol built for output
// alone is reported missing.
bool protocol_present(std::string_view name) {
    void *opaque = nullptr;
    while (const char *protocol = avio_enum_protocols(&opaque, 0))
        if (name == protocol)
            return true;
    return false;
}

} // namespace

std::span<const player_ffmpeg_component> player_ffmpeg_components() {
    return components;
}

std::string_view player_ffmpeg_kind_name(player_ffmpeg_kind kind) {
    switch (kind) {
    case demuxer:
        return "demuxer";
    case decoder:
        return "decoder";
    case parser:
        return "parser";
    case protocol:
        return "protocol";
    case filter:
        return "filter";
    }
    // Reached only for a value outside the enumerators, such as one produced by a cast.
    return "component";
}

// Demuxers, decoders and filters are found by FFmpeg's own name lookups; parsers and protocols go
// through the iterator walks above.
bool player_ffmpeg_component_present(const player_ffmpeg_component &component) {
    // Copied into a std::string because a string_view need not be null-terminated, while the
    // FFmpeg lookups take C strings.
    const std::string name(component.name);
    switch (component.kind) {
    case demuxer:
        return av_find_input_format(name.c_str()) != nullptr;
    case decoder:
        return avcodec_find_decoder_by_name(name.c_str()) != nullptr;
    case parser:
        return parser_present(component.name);
    case protocol:
        return protocol_present(component.name);
    case filter:
        return avfilter_get_by_name(name.c_str()) != nullptr;
    }
    // As in player_ffmpeg_kind_name, this is reached only for an out-of-range kind, which then
    // counts as absent.
    return false;
}

// Checks the table entry by entry, so the result keeps table order and is empty when the linked
// FFmpeg has everything.
std::vector<player_ffmpeg_component> player_ffmpeg_components_missing() {
    std::vector<player_ffmpeg_component> missing;
    for (const auto &component : components)
        if (!player_ffmpeg_component_present(component))
            missing.push_back(component);
    return missing;
}

// Searches libavformat's configure string for an --enable- flag of each known TLS library in turn
// and returns the first one found. For example, a configuration containing "--enable-gnutls" but
// not "--enable-openssl" gives "gnutls". Only these four names are recognised.
std::string player_ffmpeg_tls_library() {
    const std::string_view configuration = avformat_configuration();
    for (const std::string_view library : {"openssl", "gnutls", "libtls", "mbedtls"})
        if (configuration.find(std::string("--enable-") + std::string(library)) !=
            std::string_view::npos)
            return std::string(library);
    return "none";
}
