#pragma once
// The decoder pipeline, body of a player's decoder thread: opens a file or
// an http(s) stream with FFmpeg, decodes its first audio stream, converts it
// to 16-bit stereo (right channel first) at 32000 to 48000 Hz and pushes it
// into the player's FIFO; publishes the stream description, track length
// and position and ICY stream titles; carries out seeks; ends a stalled
// stream after the I/O timeout and reconnects after read errors and after
// the end of a live network stream (one of unknown length).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/player.hpp"

enum player_ffmpeg_result : int {
    player_ffmpeg_done = 0,       // finished or stopped
    player_ffmpeg_failed = -1,    // not worth another attempt
    player_ffmpeg_reconnect = -2, // worth another attempt
};

struct player_ffmpeg_settings {
    std::uint32_t io_timeout_ms = 20000; // no processed audio packet for this long ends the stream
    int attempts = 10;                   // consecutive failed attempts before giving up
};

// Applies from the next attempt of every decoder.
void player_ffmpeg_configure(const player_ffmpeg_settings &settings);
player_ffmpeg_settings player_ffmpeg_configuration();

// The decoder thread's entry: attempts url until it ends, fails for good, the
// thread is replaced, or too many attempts in a row failed. Returns the
// last attempt's result.
int player_ffmpeg_play(player &p, std::string_view url);

// The reconnection rule alone: runs attempt while running() holds and fewer
// than `limit` consecutive attempts failed with player_ffmpeg_reconnect; an
// attempt resets the count (its argument) when it reads a packet.
int player_ffmpeg_retry(const std::function<int(int &attempts)> &attempt,
                        const std::function<bool()> &running, int limit);

// Output rate for a stream rate: below 8000 Hz 44100; else halved while
// above 48000, doubled while below 32000.
std::uint32_t player_ffmpeg_output_rate(int stream_rate);

// True for a URL with a scheme other than file:// (http, https, ...): such
// streams are probed with a small probe size, and when they have no length
// (a live radio) their end is reconnected rather than played as a track end.
bool player_ffmpeg_is_network(std::string_view url);

// The stream title of an ICY metadata packet ("StreamTitle='...';..."), as
// UTF-8 (converted from ISO-8859-1 when it is not UTF-8 already); none when
// the packet carries no title.
std::optional<std::string> player_ffmpeg_icy_title(std::string_view packet);
