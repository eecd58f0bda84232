/*
 * Runs a player's output thread. Once per period, output_main posts changes of the plug's active
 * state and sleeps in idle_wait while idle. Otherwise it fills one packet from the FIFO and sleeps
 * until an absolute deadline kept by player_pacing. player_tamber_prepare changes the rate only
 * after the FIFO drains, then arms a timer of silent packets. FIFO pushes and the plug's wake
 * callback reach player_tamber_wake, which wakes only an idle thread.
 */
#include "audio/player_tamber.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr std::int64_t ns_per_s = 1'000'000'000;
// Dividing this by a rate gives a period's length in ns. For example, with 300 frames at 44100 Hz
// a period is 6802721 ns with remainder 3900, so the carry first passes the rate after 12 periods
// and that period gets one extra ns.
constexpr std::int64_t period_frames_ns = std::int64_t{tb_audio_frames} * ns_per_s;
// A loop that fell this far behind (the machine was suspended, say) starts
// a new schedule instead of sending the missed packets as one burst that no
// receiver could buffer.
constexpr std::int64_t resync_after_ns = ns_per_s;

// Shared by every output thread, so a refused priority is reported once per process while each
// success is still printed.
std::atomic<bool> priority_refusal_reported{false};

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * ns_per_s + ts.tv_nsec;
}

// The deadline is absolute, so retrying after a signal interruption sleeps to the same moment
// instead of adding a fresh delay.
void sleep_until_ns(std::int64_t deadline_ns) {
    const timespec ts{static_cast<time_t>(deadline_ns / ns_per_s),
                      static_cast<long>(deadline_ns % ns_per_s)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The output thread runs at the highest real-time priority when the process
// may use it; without the privilege it says so once and goes on at normal
// priority.
void set_realtime_priority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    const bool ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    if (ok || !priority_refusal_reported.exchange(true))
        std::fprintf(stderr, "decoder thread: setting policy %i with priority %i... %s", SCHED_FIFO,
                     param.sched_priority, ok ? "ok\n" : "error\n");
}

// Start goes in the high 32 bits and deadline in the low, so one atomic 64-bit store publishes
// both together and no reader pairs the start of one timer with the deadline of another.
std::uint64_t pack_timer(const tb_timer &timer) {
    return std::uint64_t{timer.start} << 32 | timer.deadline;
}

bool rate_timer_expired(const player &p) {
    const std::uint64_t packed = p.rate_timer.load();
    return tb_timer_expired(
        tb_timer{static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)});
}

void post_power(player &p, bool wanted) {
    // Bit 0 holds the wanted state and the bits above hold a count of changes, so every post
    // stores a different word.
    const std::uint32_t changes = (p.power_posted.load() >> 1) + 1;
    p.power_posted.store(changes << 1 | (wanted ? 1u : 0u));
}

bool stream_wanted(const player &p) {
    return p.plug && p.plug->active.load();
}

bool nothing_to_play(player &p) {
    return p.paused.load() || fifo_count(p.fifo) == 0;
}

// Sleeps until woken while no stream is wanted and nothing can be played.
// Returns true when it slept. `idle` is set before the conditions are
// checked again, so a waker that changed them afterwards sees it set.
bool idle_wait(player &p) {
    // Reading the sequence before setting idle makes the wait return at once if a wake arrived in
    // between.
    const std::uint32_t seq = p.wake_seq.load();
    p.idle.store(true);
    if (p.quit.load() || stream_wanted(p) || !nothing_to_play(p)) {
        p.idle.store(false);
        return false;
    }
    p.wake_seq.wait(seq);
    p.idle.store(false);
    return true;
}

void fill_packet(player &p, std::uint32_t rate) {
    tb_audio_plug_set_samplerate(p.plug, rate);
    tb_audio_plug_set_latency(p.plug, player_latency);
    const auto pcm = tb_audio_pcm(tb_audio_plug(p.plug));
    std::size_t filled = 0;
    // Nothing leaves the FIFO while the rate-change timer runs or the player is paused; whatever
    // fifo_pop did not fill, an underrun included, is zeroed, so the packet carries silence.
    if (rate_timer_expired(p) && !p.paused.load())
        filled = fifo_pop(p.fifo, pcm);
    std::fill(pcm.begin() + static_cast<std::ptrdiff_t>(filled), pcm.end(), std::uint8_t{0});
}

void *output_main(void *arg) {
    player &p = *static_cast<player *>(arg);
    set_realtime_priority();
    player_pacing pacing;
    player_pacing_start(pacing, monotonic_ns());
    bool wanted = false;
    while (!p.quit.load()) {
        const bool active = stream_wanted(p);
        if (active != wanted) {
            wanted = active;
            post_power(p, wanted);
        }
        // A stream that is not wanted still plays out what the FIFO holds; after a sleep the
        // schedule restarts because the old deadline is stale.
        if (!active && nothing_to_play(p)) {
            if (idle_wait(p))
                player_pacing_start(pacing, monotonic_ns());
            continue;
        }
        std::uint32_t rate = p.samplerate.load();
        if (rate < 1)
            rate = player_default_samplerate;
        fill_packet(p, rate);
        player_pacing_advance(pacing, rate);
        const std::int64_t now = monotonic_ns();
        // When more than a second behind, the schedule restarts from now; when less behind, the
        // loop skips sleeping so the lag is caught up over the next periods.
        if (now - pacing.deadline_ns > resync_after_ns)
            player_pacing_start(pacing, now);
        else if (now < pacing.deadline_ns)
            sleep_until_ns(pacing.deadline_ns);
    }
    return nullptr;
}

void wake_from_fifo(void *ctx) {
    player_tamber_wake(*static_cast<player *>(ctx));
}

} // namespace

void player_pacing_start(player_pacing &pacing, std::int64_t now_ns) {
    pacing.deadline_ns = now_ns;
    pacing.carry = 0;
}

void player_pacing_advance(player_pacing &pacing, std::uint32_t rate) {
    if (rate < 1)
        rate = player_default_samplerate;
    pacing.deadline_ns += period_frames_ns / rate;
    pacing.carry += static_cast<std::uint32_t>(period_frames_ns % rate);
    if (pacing.carry >= rate) {
        pacing.carry -= rate;
        ++pacing.deadline_ns;
    }
}

void player_tamber_init(player &p, tb_audio_plug_record *plug) {
    p.plug = plug;
    p.samplerate.store(player_default_samplerate);
    fifo_init(p.fifo, player_fifo_bytes, player_frame_bytes);
    fifo_set_push_hook(p.fifo, wake_from_fifo, &p);
    tb_audio_plug_set_wake(plug, wake_from_fifo, &p);
    if (p.output_thread.start(output_main, &p) != 0)
        std::fprintf(stderr, "player_tamber_init: the output thread could not be started\n");
}

void player_tamber_shutdown(player &p) {
    // quit is stored before wake_seq is bumped so the woken thread leaves its loop, and the plug's
    // wake callback is cleared only after the join.
    p.quit.store(true);
    p.wake_seq.fetch_add(1);
    p.wake_seq.notify_all();
    p.output_thread.join();
    tb_audio_plug_set_wake(p.plug, nullptr, nullptr);
}

void player_tamber_prepare(player &p, std::uint32_t rate) {
    if (rate == p.samplerate.load() || !player_running(p))
        return;
    // Waits, checking every millisecond, until samples at the old rate have left the FIFO, and
    // gives up if the player stops meanwhile.
    while (fifo_count(p.fifo) > 0) {
        if (!player_running(p))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p.samplerate.store(rate);
    tb_timer timer;
    tb_timer_restart(timer, player_rate_change_silence_ms);
    p.rate_timer.store(pack_timer(timer));
}

void player_tamber_wake(player &p) {
    if (!p.idle.load())
        return;
    p.wake_seq.fetch_add(1);
    p.wake_seq.notify_one();
}
