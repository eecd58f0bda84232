/*
 * Holds the bodies of the two core threads and the hand-off of the audio tick between them. The
 * system thread takes tamber_mutex each period, runs tb_core_task, and, when TAMBER_TICK_HISTOGRAM
 * names a path, records wall and CPU time per tick and writes the histograms every ten seconds and
 * on exit. The audio thread sleeps on audio_started until tb_core_set_audio_task installs a tick,
 * then calls it each period and lets the idle proc replace the period wait. Both loops end once
 * abort_signal is nonzero.
 */
#include "core/tb_core.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/tb_task.hpp"
#include "core/tb_tick_stats.hpp"

namespace {
// Atomic because the audio thread loads these without audio_mutex on every tick.
std::atomic<tb_audio_tick> audio_tick{nullptr};
std::atomic<tb_audio_idle> audio_idle{nullptr};
std::mutex audio_mutex;
std::condition_variable audio_started;
} // namespace

void tb_core_task(std::uint32_t tick_ms) {
    tb_task_task(tick_ms);
}

void tb_core_set_audio_task(tb_audio_tick tick, tb_audio_idle idle) {
    {
        std::lock_guard lock(audio_mutex);
        // With sequentially consistent stores, a thread that sees the new tick also sees the idle
        // proc stored before it.
        audio_idle.store(idle);
        audio_tick.store(tick);
    }
    // Notified after unlocking; the waiter re-checks audio_tick itself, so a spurious or early
    // wake is harmless.
    audio_started.notify_all();
}

void tb_core_audio_task(std::uint32_t tick_ms) {
    if (const tb_audio_tick tick = audio_tick.load())
        tick(tick_ms);
}

namespace {
// Microseconds, e.g. 2 s and 1500000 ns give 2001500.
std::uint64_t clock_us(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::uint64_t monotonic_us() {
    return clock_us(CLOCK_MONOTONIC);
}

} // namespace

void *tamber_system_thread_function(void *) {
    pthread_setname_np(pthread_self(), "tb-system");
    const char *histogram_path = std::getenv("TAMBER_TICK_HISTOGRAM");
    // Wall time from the lock's request to the tick's end, and the thread's
    // CPU time within the tick (without waits for the lock or for a core).
    std::unique_ptr<tb_tick_stats> stats;
    std::unique_ptr<tb_tick_stats> cpu_stats;
    std::string cpu_path;
    // An empty variable counts as unset.
    if (histogram_path && *histogram_path) {
        stats = std::make_unique<tb_tick_stats>();
        cpu_stats = std::make_unique<tb_tick_stats>();
        cpu_path = std::string(histogram_path) + ".cpu";
        tb_task_profile_enable();
    }
    // The first histogram write comes ten seconds after start.
    std::uint64_t next_write = monotonic_us() + 10000000u;

    timespec deadline{};
    util_realtime_init(deadline);
    while (abort_signal.load() == 0) {
        // Taken before the lock so that waiting for tamber_mutex counts in the wall time.
        const std::uint64_t start = stats ? monotonic_us() : 0;
        {
            std::lock_guard lock(tamber_mutex);
            const std::uint64_t cpu_start = stats ? clock_us(CLOCK_THREAD_CPUTIME_ID) : 0;
            tb_core_task(util_realtime_ms(deadline));
            if (stats) {
                const std::uint64_t cpu = clock_us(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
                tb_tick_stats_add(*cpu_stats, cpu);
                tb_task_profile_tick(cpu > 300);
            }
        }
        if (stats) {
            const std::uint64_t end = monotonic_us();
            tb_tick_stats_add(*stats, end - start);
            // Files are written after the lock is released, so the disk writes do not hold up
            // other threads.
            if (end >= next_write) {
                tb_tick_stats_write(*cpu_stats, cpu_path);
                // Which procedures the ticks over 0.3 ms of CPU time spent it in.
                tb_tick_stats_write_text(tb_task_profile_format(),
                                         std::string(histogram_path) + ".slow");
                tb_tick_stats_write(*stats, histogram_path);
                next_write = end + 10000000u;
            }
        }
        util_realtime_wait(deadline, tb_system_period_us);
    }
    // A final write keeps the samples gathered since the last ten-second write.
    if (stats) {
        tb_tick_stats_write(*cpu_stats, cpu_path);
        tb_tick_stats_write(*stats, histogram_path);
    }
    return nullptr;
}

void *tamber_audio_thread_function(void *) {
    pthread_setname_np(pthread_self(), "tb-audio");
    {
        std::unique_lock lock(audio_mutex);
        // The 250 ms timeout lets abort_signal be seen even if no tick is ever installed.
        while (audio_tick.load() == nullptr && abort_signal.load() == 0)
            audio_started.wait_for(lock, std::chrono::milliseconds(250));
    }
    timespec deadline{};
    util_realtime_init(deadline);
    while (abort_signal.load() == 0) {
        tb_core_audio_task(util_realtime_ms(deadline));
        const tb_audio_idle idle = audio_idle.load();
        // A true result skips util_realtime_wait, since the idle proc has already waited.
        if (idle && idle(tb_audio_idle_timeout_ms)) {
            util_realtime_init(deadline);
            continue;
        }
        util_realtime_wait(deadline, tb_audio_period_us);
    }
    return nullptr;
}
