#pragma once
// The output side of a player: its output thread moves PCM from the FIFO
// into the transmitter's packets, 300 frames per period, on exact deadlines.
// While no stream is wanted and there is nothing to play, the thread sleeps
// until a push into the FIFO, the stream becoming wanted or a pause toggle
// wakes it.

#include <cstdint>

#include "audio/player.hpp"

// Stores the plug, sets the rate to 44100 Hz, creates the FIFO and starts
// the output thread.
void player_tamber_init(player &p, tb_audio_plug_record *plug);
// Ends the output thread (a player is normally never torn down).
void player_tamber_shutdown(player &p);
// Producer side: see player_prepare.
void player_tamber_prepare(player &p, std::uint32_t rate);
// Wakes the output thread if it is idle.
void player_tamber_wake(player &p);

// Absolute pacing deadlines: one period is 300 frames at the rate, i.e.
// 300e9 / rate nanoseconds; the remainder of that division is carried from
// period to period, so that `rate` periods last exactly 300 s.
struct player_pacing {
    std::int64_t deadline_ns = 0; // monotonic clock
    std::uint32_t carry = 0;      // accumulated remainder, below the rate
};

void player_pacing_start(player_pacing &pacing, std::int64_t now_ns);
void player_pacing_advance(player_pacing &pacing, std::uint32_t rate);
