#pragma once
// The player of a source service: sources hand it a track (or feed PCM from
// a thread of their own), a producer thread fills its FIFO with 16-bit
// stereo PCM, and its output thread paces that PCM into the transmitter's
// packets (player_tamber). It keeps what menus and status lines show about
// the track and tells the owning source, through one callback, when a track
// ended or failed and when rooms start or stop listening.
//
// Threads: control functions and player_deliver run on the system thread
// under tamber_mutex. Producers (one decoder or feeder thread at a time) and
// the output thread never take tamber_mutex and never call the source: they
// post reasons and status values, and player_deliver hands them to the
// source and the status channel on the next tick.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "audio/fifo.hpp"
#include "audio/tb_audio_plug.hpp"
#include "core/tb_id.hpp"
#include "core/tb_task.hpp"
#include "core/tb_thread.hpp"

constexpr std::uint64_t player_fifo_bytes = 589824; // 147456 frames, about 3.3 s at 44100 Hz
constexpr std::uint32_t player_frame_bytes = 4;     // 16-bit stereo
constexpr std::uint32_t player_default_samplerate = 44100;
constexpr std::uint16_t player_latency = 64;
constexpr std::uint32_t player_rate_change_silence_ms = 500;

enum player_reason : unsigned {
    player_reason_power_on = 1,      // a receiver started requesting the stream
    player_reason_power_off = 2,     // no request for 2400 ms; the player is stopped after it
    player_reason_decoder_error = 3, // opened, but cannot be decoded
    player_reason_open_error = 4,    // the url could not be opened
    player_reason_end_of_track = 5,  // the track ended while its decoder was current
    player_reason_stream_error = 6,  // reserved
};

using player_callback_proc = void (*)(void *ctx, unsigned reason);

// A plain fixed-size record copied by value; all fields NUL-terminated.
struct player_track {
    std::array<char, 4096> url{};   // what the decoder opens; empty for feeders
    std::array<char, 4096> cover{}; // web-root relative path or full URL
    std::array<char, 256> name{};   // first display line, also the service's info
    std::array<char, 256> info{};   // second display line (artist, ICY title)
    friend bool operator==(const player_track &, const player_track &) = default;
};

void player_track_init(player_track &track);

using player_text = std::array<char, 256>;

// What the current producer posted for the system thread since the last
// delivery. Values of a replaced producer are dropped, never delivered.
struct player_posted {
    enum : std::uint32_t { track_bit = 1, info_bit = 2, decoder_status_bit = 4, time_bit = 8 };
    std::uint32_t fields = 0;
    std::uint32_t reasons = 0; // bit 1 << reason
    player_track track;
    player_text info{};
    player_text decoder_status{};
    std::uint64_t time_total = 0;
    std::uint64_t time_position = 0;
};

struct player {
    player() = default;
    player(const player &) = delete;
    player &operator=(const player &) = delete;
    // Stops the output thread and waits for decoder threads to finish.
    ~player();

    // --- Output side (player_tamber) ---
    tb_audio_plug_record *plug = nullptr;
    tb_id service_id{};
    // Written by the producer (player_prepare), read by the output thread.
    std::atomic<std::uint32_t> samplerate{player_default_samplerate};
    // The output stays silent until this timer (start << 32 | deadline, a
    // tb_timer packed into one word) has expired; 0 counts as expired.
    std::atomic<std::uint64_t> rate_timer{0};
    ::fifo fifo;
    std::atomic<bool> paused{false};
    // Power changes seen by the output thread: (count of changes << 1) |
    // wanted. Written only by the output thread; the system thread keeps
    // what it has delivered.
    std::atomic<std::uint32_t> power_posted{0};
    std::uint32_t power_delivered = 0;
    // Idle wait: the output thread sleeps on wake_seq while `idle` is set.
    std::atomic<std::uint32_t> wake_seq{0};
    std::atomic<bool> idle{false};
    std::atomic<bool> quit{false};
    tb_thread output_thread;

    // --- System thread, under tamber_mutex ---
    player_track track;        // displayed track, decoder input
    player_track status_track; // last handed in by play or set_track
    player_text decoder_status{};
    std::uint64_t time_total = 0; // below 1: not seekable
    std::uint64_t time_position = 0;
    player_callback_proc callback = nullptr;
    void *callback_ctx = nullptr;

    // --- Producer hand-over ---
    // Guards generation, pending_decoder, posted and every change of
    // decoder_thread; held only for a few copies.
    std::mutex lock;
    // Bumped by every play and stop: posts carry it, and a decoder started
    // by a play waits for it in pending_decoder.
    std::uint64_t generation = 0;
    std::uint64_t pending_decoder = 0;
    // The current producer; read without the lock by player_running.
    std::atomic<std::thread::id> decoder_thread{};
    std::atomic<bool> posted_any{false};
    player_posted posted;
    std::mutex mutex; // serialises the decoder threads of this player
    std::atomic<bool> normalize_audio{false};
    std::atomic<bool> seek_pending{false};
    std::atomic<std::uint64_t> seek_position{0};
    // Decoder threads still running; the destructor waits for none.
    std::mutex decoders_lock;
    std::condition_variable decoders_done;
    int decoders = 0;
};

// Set-up: output side, FIFO and output thread. The service id names the
// owning source service in status updates.
void player_init(player &p, tb_audio_plug_record *plug, tb_id service_id);

// --- Control (system thread, under tamber_mutex) ---
// Shows track and plays it: its url through a new decoder thread, or PCM
// that feeder_thread pushes itself (when not the empty id).
void player_play(player &p, const player_track &track, player_callback_proc callback,
                 void *callback_ctx, std::thread::id feeder_thread = {});
void player_stop(player &p);
void player_pause(player &p);
bool player_is_paused(const player &p);
bool player_is_mine(const player &p, const void *ctx);
tb_id player_id(const player &p);
void player_seek(player &p, std::uint64_t seconds);
void player_set_normalize_audio(player &p, bool flag);
void player_update_status(player &p);
// Hands what the producer and the output thread posted to the source
// (callback reasons) and the status channel. Called every tick; returns true
// when it asked for a status publication.
bool player_deliver(player &p);

// A task that delivers for one player every tick; the caller writes the
// player into the state block tb_task_add returns.
struct player_task_state {
    player *target;
};
extern const tb_task_descriptor player_task;

// --- Producer side: each does nothing unless the calling thread is the
// current producer ---
bool player_running(const player &p);
void player_callback(player &p, unsigned reason);
void player_set_track(player &p, const player_track &track);
// These two also serve the system thread: called under tamber_mutex they
// write the shown texts at once (a source answering a player callback).
void player_set_track_info(player &p, std::string_view text);
void player_set_decoder_status(player &p, std::string_view text);
void player_set_status_time(player &p, std::uint64_t total_s, std::uint64_t position_s);
// Waits until earlier audio at another rate has played out, then switches
// the output rate (silent for 500 ms); gives up when replaced.
void player_prepare(player &p, std::uint32_t rate);
// Pushes PCM into the FIFO in pieces, waiting for room; returns the bytes
// pushed, fewer only when the thread stopped being the producer.
std::size_t player_push(player &p, std::span<const std::uint8_t> pcm);
// Flushes the FIFO unless another thread has become the producer since: a
// replaced decoder must not drop what its successor pushed.
void player_flush_unless_replaced(player &p);
