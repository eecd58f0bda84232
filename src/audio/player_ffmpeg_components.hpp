#pragma once
// The FFmpeg demuxers, decoders, parsers, protocols and filters the decoder
// pipeline relies on, as data, and a check of the linked FFmpeg against it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class player_ffmpeg_kind { demuxer, decoder, parser, protocol, filter };

struct player_ffmpeg_component {
    player_ffmpeg_kind kind;
    std::string_view name;
};

std::span<const player_ffmpeg_component> player_ffmpeg_components();
std::string_view player_ffmpeg_kind_name(player_ffmpeg_kind kind);
bool player_ffmpeg_component_present(const player_ffmpeg_component &component);
// The components the linked FFmpeg lacks, in table order.
std::vector<player_ffmpeg_component> player_ffmpeg_components_missing();
// The TLS library FFmpeg's https goes through ("openssl", "gnutls", ...), or
// "none", from its build configuration.
std::string player_ffmpeg_tls_library();
