/*
 * Coordinates a player's state, owned by the system thread, with one producer thread: a decoder
 * thread that this code starts, or a feeder thread named by the caller. A generation counter under
 * p.lock marks the current producer. player_play and player_stop start a new generation, which
 * clears the producer and what was posted, and wakes a waiting push. Producers post track, info,
 * decoder status, time and reasons into p.posted, and only posts from the thread stored in
 * decoder_thread are kept. player_deliver, run by the player task on the system thread, copies
 * those posts out, publishes status and calls the callback. Decoder threads run one at a time
 * through p.mutex and are counted in decoders so that the destructor can wait for them.
 */
#include "audio/player.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "audio/player_ffmpeg.hpp"
#include "audio/player_tamber.hpp"
#include "core/tb_mutex.hpp"
#include "core/tb_wire.hpp"
#include "net/tb_status.hpp"

namespace {

// start_decoder tries at most this many times, sleeping thread_retry_wait between tries, and
// retries only when thread creation fails with EAGAIN.
constexpr int thread_attempts = 10;
constexpr auto thread_retry_wait = std::chrono::milliseconds(100);

// Allocated on the heap and owned by the new thread; url is a copy taken when the thread is
// started.
struct decoder_start {
    player *target;
    std::uint64_t generation;
    std::string url;
};

// Cuts like tb_copy_text, but never inside a UTF-8 sequence.
void copy_display_text(player_text &field, std::string_view text) {
    // Example: with an 8-byte field, n is at most 7; if text is 10 bytes and text[7] is a
    // continuation byte (10xxxxxx), n steps back to the sequence's lead byte, so the cut character
    // is dropped whole.
    std::size_t n = std::min(text.size(), field.size() - 1);
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    tb_copy_text(field, text.substr(0, n));
}

// Used as the FIFO's go_on: a push goes on only while the pushing thread is still the producer.
bool is_running(const void *ctx) {
    return player_running(*static_cast<const player *>(ctx));
}

// Runs fill(posted) under the lock if the calling thread is the current
// producer, tagging the post with the producer's generation.
template <typename Fill> void post(player &p, Fill fill) {
    std::lock_guard guard(p.lock);
    // Posts from a replaced or unknown thread are dropped without notice.
    if (p.decoder_thread.load() != std::this_thread::get_id())
        return;
    fill(p.posted);
    p.posted_any.store(true);
}

// Makes nobody the producer and drops what was posted; the caller holds
// p.lock. A producer waiting for room in the FIFO re-checks at once.
void new_generation_locked(player &p) {
    // A decoder_start that still carries the old generation then fails decoder_claim.
    ++p.generation;
    p.pending_decoder = 0;
    p.decoder_thread.store(std::thread::id{});
    p.posted = player_posted{};
    p.posted_any.store(false);
    fifo_wake(p.fifo);
}

bool decoder_claim(player &p, std::uint64_t generation) {
    std::lock_guard guard(p.lock);
    // Fails once a newer play has bumped the generation, or when this generation was given to a
    // feeder thread instead of a decoder.
    if (p.pending_decoder != generation || generation != p.generation)
        return false;
    p.pending_decoder = 0;
    p.decoder_thread.store(std::this_thread::get_id());
    return true;
}

void decoder_release(player &p) {
    std::lock_guard guard(p.lock);
    // Clears only its own claim; a producer set by a newer play stays.
    if (p.decoder_thread.load() == std::this_thread::get_id())
        p.decoder_thread.store(std::thread::id{});
}

// The decoder thread: one at a time per player; a newer one waits until the
// one before has finished (and flushed what it must).
void *decoder_main(void *arg) {
    pthread_setname_np(pthread_self(), "tb-decoder");
    std::unique_ptr<decoder_start> start(static_cast<decoder_start *>(arg));
    player &p = *start->target;
    {
        // A newer decoder thread blocks here until the older one has left player_ffmpeg_play.
        std::lock_guard serial(p.mutex);
        if (decoder_claim(p, start->generation))
            player_ffmpeg_play(p, start->url);
    }
    decoder_release(p);
    start.reset();
    // The last touch of the player: its destructor may run right after.
    std::lock_guard guard(p.decoders_lock);
    --p.decoders;
    p.decoders_done.notify_all();
    return nullptr;
}

void start_decoder(player &p, std::uint64_t generation) {
    for (int attempt = 0; attempt < thread_attempts; ++attempt) {
        auto start = std::make_unique<decoder_start>(
            decoder_start{&p, generation, std::string(tb_text(p.track.url))});
        {
            std::lock_guard guard(p.decoders_lock);
            // Counted before the thread exists so that the destructor cannot finish while the
            // thread is starting; undone if creation fails.
            ++p.decoders;
        }
        const int result = util_create_thread(decoder_main, start.get());
        if (result == 0) {
            start.release(); // owned by the thread now
            return;
        }
        {
            std::lock_guard guard(p.decoders_lock);
            --p.decoders;
        }
        // Any other error gives up; pending_decoder then stays set and no thread ever claims it.
        if (result != EAGAIN)
            return;
        std::printf("player_play: util_create_thread failed with error EAGAIN\n");
        std::this_thread::sleep_for(thread_retry_wait);
    }
}

void deliver_reason(player &p, unsigned reason) {
    if (p.callback)
        p.callback(p.callback_ctx, reason);
    if (reason == player_reason_power_off)
        player_stop(p);
}

// Power changes of the output thread, in order; two changes within one tick
// (a stop and a restart) are both delivered.
void deliver_power(player &p) {
    // Bit 0 of power_posted is the current power state and the bits above it count changes.
    // Example: delivered 3 (one change, on) and seen 7 (three changes, on) give changes 2 with was
    // equal to now, so power_off is delivered, then power_on.
    const std::uint32_t seen = p.power_posted.load();
    if (seen == p.power_delivered)
        return;
    const std::uint32_t changes = (seen >> 1) - (p.power_delivered >> 1);
    const bool was = p.power_delivered & 1;
    const bool now = seen & 1;
    p.power_delivered = seen;
    if (changes > 1 && was == now)
        deliver_reason(p, was ? player_reason_power_off : player_reason_power_on);
    if (changes > 0)
        deliver_reason(p, now ? player_reason_power_on : player_reason_power_off);
}

void task_proc(void *state, std::uint32_t) {
    auto *s = static_cast<player_task_state *>(state);
    if (s && s->target)
        player_deliver(*s->target);
}

} // namespace

// Each tick, task_proc runs player_deliver for the state's target, if one is set.
const tb_task_descriptor player_task = {
    .size = sizeof(player_task_state),
    .init_proc = nullptr,
    .task_proc = task_proc,
    .exec_proc = nullptr,
};

void player_track_init(player_track &track) {
    track = player_track{};
}

player::~player() {
    {
        // Stops any producer's push first; then, after the plug shutdown, waits until every
        // decoder thread has counted itself out.
        std::lock_guard guard(lock);
        new_generation_locked(*this);
    }
    player_tamber_shutdown(*this);
    std::unique_lock guard(decoders_lock);
    decoders_done.wait(guard, [this] { return decoders == 0; });
}

void player_init(player &p, tb_audio_plug_record *plug, tb_id service_id) {
    TB_ASSERT_LOCKED();
    p.service_id = service_id;
    player_track_init(p.track);
    player_track_init(p.status_track);
    player_tamber_init(p, plug);
}

void player_play(player &p, const player_track &track, player_callback_proc callback,
                 void *callback_ctx, std::thread::id feeder_thread) {
    TB_ASSERT_LOCKED();
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(p.lock);
        // The queue is flushed only when a producer existed. After end_of_track has cleared
        // decoder_thread, the audio already queued is kept and plays before the new track.
        const bool had_producer =
            p.decoder_thread.load() != std::thread::id{} || p.pending_decoder != 0;
        new_generation_locked(p);
        if (had_producer)
            fifo_flush(p.fifo);
        generation = p.generation;
        // A feeder thread becomes the producer at once; otherwise a non-empty url marks the
        // generation for a decoder thread to claim, and an empty url leaves no producer.
        if (feeder_thread != std::thread::id{})
            p.decoder_thread.store(feeder_thread);
        else if (track.url[0] != '\0')
            p.pending_decoder = generation;
    }
    p.track = track;
    p.status_track = track;
    p.callback = callback;
    p.callback_ctx = callback_ctx;
    // Comes after p.track is assigned, because start_decoder copies the url from p.track.
    if (feeder_thread == std::thread::id{} && track.url[0] != '\0')
        start_decoder(p, generation);
    p.paused.store(false);
    player_tamber_wake(p);
    player_update_status(p);
}

void player_stop(player &p) {
    TB_ASSERT_LOCKED();
    player_track_init(p.status_track);
    p.decoder_status = {};
    p.time_total = 0;
    p.time_position = 0;
    player_update_status(p);
    std::lock_guard guard(p.lock);
    new_generation_locked(p);
}

void player_pause(player &p) {
    TB_ASSERT_LOCKED();
    // Toggles: a second call resumes.
    p.paused.store(!p.paused.load());
    player_tamber_wake(p);
    player_update_status(p);
}

bool player_is_paused(const player &p) {
    return p.paused.load();
}

bool player_is_mine(const player &p, const void *ctx) {
    return p.callback_ctx == ctx;
}

tb_id player_id(const player &p) {
    return p.service_id;
}

void player_seek(player &p, std::uint64_t seconds) {
    TB_ASSERT_LOCKED();
    // Ignored while the total time is below one second; the position is left in atomics for the
    // playing threads.
    if (p.time_total < 1)
        return;
    p.seek_position.store(seconds);
    p.seek_pending.store(true);
}

void player_set_normalize_audio(player &p, bool flag) {
    p.normalize_audio.store(flag);
}

void player_update_status(player &p) {
    TB_ASSERT_LOCKED();
    tb_status_update(p.service_id, false);
}

bool player_deliver(player &p) {
    TB_ASSERT_LOCKED();
    bool publish = false;
    // A lock-free check first, so that a tick with nothing posted never takes p.lock.
    if (p.posted_any.load()) {
        player_posted posted;
        {
            std::lock_guard guard(p.lock);
            // Only flagged texts are copied; fields and reasons are cleared, so a later post must
            // flag its fields again.
            posted.fields = p.posted.fields;
            posted.reasons = p.posted.reasons;
            if (posted.fields & player_posted::track_bit)
                posted.track = p.posted.track;
            if (posted.fields & player_posted::info_bit)
                posted.info = p.posted.info;
            if (posted.fields & player_posted::decoder_status_bit)
                posted.decoder_status = p.posted.decoder_status;
            posted.time_total = p.posted.time_total;
            posted.time_position = p.posted.time_position;
            p.posted.fields = 0;
            p.posted.reasons = 0;
            p.posted_any.store(false);
        }
        // Taken before any callback runs; a callback that calls player_play bumps the generation,
        // and the reasons left over are then skipped.
        const std::uint64_t generation = p.generation;
        if ((posted.fields & player_posted::track_bit) && posted.track != p.status_track) {
            p.status_track = posted.track;
            publish = true;
        }
        if ((posted.fields & player_posted::info_bit) && posted.info != p.status_track.info) {
            p.status_track.info = posted.info;
            p.track.info = posted.info;
            publish = true;
        }
        if ((posted.fields & player_posted::decoder_status_bit) &&
            posted.decoder_status != p.decoder_status) {
            p.decoder_status = posted.decoder_status;
            publish = true;
        }
        if (posted.fields & player_posted::time_bit) {
            p.time_total = posted.time_total;
            // Without a total time, the position is shown as zero.
            p.time_position = posted.time_total ? posted.time_position : 0;
        }
        if (publish)
            player_update_status(p);
        // Reasons go out in numeric order; one reason posted several times since the last tick is
        // delivered once.
        for (unsigned reason = player_reason_decoder_error; reason <= player_reason_stream_error;
             ++reason) {
            // A callback may start the next track: what is left belongs to
            // the one before.
            if ((posted.reasons & 1u << reason) && p.generation == generation)
                deliver_reason(p, reason);
        }
    }
    deliver_power(p);
    return publish;
}

bool player_running(const player &p) {
    // True only on the thread that is currently the producer, so a replaced producer's pushes give
    // up.
    return p.decoder_thread.load() == std::this_thread::get_id();
}

void player_callback(player &p, unsigned reason) {
    if (reason < player_reason_decoder_error || reason > player_reason_stream_error)
        return; // power reasons come from the output thread only
    std::lock_guard guard(p.lock);
    if (p.decoder_thread.load() != std::this_thread::get_id())
        return;
    // Bits pile up until player_deliver takes them.
    p.posted.reasons |= 1u << reason;
    p.posted_any.store(true);
    // A track that ended is no longer produced: the source's next track,
    // started from this report, then plays after the audio still queued
    // instead of dropping it.
    if (reason == player_reason_end_of_track)
        p.decoder_thread.store(std::thread::id{});
}

void player_set_track(player &p, const player_track &track) {
    post(p, [&](player_posted &posted) {
        posted.track = track;
        posted.fields |= player_posted::track_bit;
    });
}

// The system thread (a source answering a player callback) writes the
// texts directly; a producer thread posts them for the system thread.
void player_set_track_info(player &p, std::string_view text) {
    // A thread holding the system mutex may touch the status fields directly; any other thread has
    // to post.
    if (tamber_mutex.held()) {
        copy_display_text(p.track.info, text);
        p.status_track.info = p.track.info;
        player_update_status(p);
        return;
    }
    post(p, [&](player_posted &posted) {
        copy_display_text(posted.info, text);
        posted.fields |= player_posted::info_bit;
    });
}

void player_set_decoder_status(player &p, std::string_view text) {
    if (tamber_mutex.held()) {
        copy_display_text(p.decoder_status, text);
        player_update_status(p);
        return;
    }
    post(p, [&](player_posted &posted) {
        copy_display_text(posted.decoder_status, text);
        posted.fields |= player_posted::decoder_status_bit;
    });
}

void player_set_status_time(player &p, std::uint64_t total_s, std::uint64_t position_s) {
    post(p, [&](player_posted &posted) {
        posted.time_total = total_s;
        posted.time_position = position_s;
        posted.fields |= player_posted::time_bit;
    });
}

void player_prepare(player &p, std::uint32_t rate) {
    player_tamber_prepare(p, rate);
}

std::size_t player_push(player &p, std::span<const std::uint8_t> pcm) {
    // The push gives up as soon as the calling thread stops being the producer.
    return fifo_push(p.fifo, pcm, fifo_go_on{is_running, &p});
}

void player_flush_unless_replaced(player &p) {
    std::lock_guard guard(p.lock);
    const std::thread::id current = p.decoder_thread.load();
    // Flushes only when there is no producer or the caller is still the producer, so audio queued
    // by a newer producer is kept.
    if (current == std::thread::id{} || current == std::this_thread::get_id())
        fifo_flush(p.fifo);
}
