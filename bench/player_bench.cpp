// The player's output thread against a transmitter stand-in that notes the
// time of every buffer it hands out.
//
// Pacing: long-term packet rate against the nominal one (ppm) and how far
// packets stray from their ideal instants (p99, p99.9), per output rate.
// Idle: CPU time of 8 players with nothing wanted and nothing queued.
//
//   build/player_bench                          10 s per rate
//   PACING_SECONDS=60 build/player_bench --benchmark_filter=pacing
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "audio/player.hpp"

namespace {

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int seconds_from_env(int fallback) {
    const char *text = std::getenv("PACING_SECONDS");
    return text ? std::max(1, std::atoi(text)) : fallback;
}

struct timing_plug {
    tb_audio_plug_record plug;
    std::array<tb_audio_packet, 4> ring{};
    std::vector<std::int64_t> stamps;
    std::atomic<std::size_t> count{0};

    explicit timing_plug(std::size_t capacity) : stamps(capacity) {
        plug.get_buffer = get_buffer;
        plug.get_buffer_ctx = this;
    }
    static tb_audio_packet *get_buffer(void *ctx) {
        auto &t = *static_cast<timing_plug *>(ctx);
        const std::size_t i = t.count.load(std::memory_order_relaxed);
        if (i < t.stamps.size()) {
            t.stamps[i] = now_ns();
            t.count.store(i + 1, std::memory_order_release);
        }
        return &t.ring[i % t.ring.size()];
    }
};

void pacing(benchmark::State &state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const int seconds = seconds_from_env(10);
    const double period_ns = 300e9 / rate;
    for (auto _ : state) {
        timing_plug tx(static_cast<std::size_t>(seconds * 1e9 / period_ns) + 64);
        {
            player p;
            {
                std::lock_guard lock(tamber_mutex);
                player_init(p, &tx.plug, tb_id{});
                p.samplerate.store(rate);
            }
            tb_audio_plug_set_active(&tx.plug, true);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
        const std::size_t n = std::min(tx.count.load(std::memory_order_acquire), tx.stamps.size());
        // The first few periods carry the start-up (and a possible rate
        // switch from 44100 Hz); the schedule is judged after them.
        const std::size_t skip = 8;
        if (n < skip + 100) {
            state.SkipWithError("too few packets");
            return;
        }
        const std::int64_t first = tx.stamps[skip];
        // The measured period is the least-squares slope of the instants, so
        // that one late packet at either end does not weigh on the rate.
        double sum_i = 0, sum_t = 0, sum_ii = 0, sum_it = 0;
        for (std::size_t i = skip; i < n; ++i) {
            const double x = static_cast<double>(i - skip);
            const double t = static_cast<double>(tx.stamps[i] - first);
            sum_i += x;
            sum_t += t;
            sum_ii += x * x;
            sum_it += x * t;
        }
        const double count = static_cast<double>(n - skip);
        const double measured = (count * sum_it - sum_i * sum_t) / (count * sum_ii - sum_i * sum_i);
        std::vector<double> stray;
        stray.reserve(n);
        for (std::size_t i = skip; i < n; ++i)
            stray.push_back(
                std::abs(static_cast<double>(tx.stamps[i] - first) - (i - skip) * period_ns));
        std::sort(stray.begin(), stray.end());
        const auto percentile = [&](double q) {
            return stray[std::min(stray.size() - 1, static_cast<std::size_t>(q * stray.size()))];
        };
        state.counters["packets"] = static_cast<double>(n);
        state.counters["rate_error_ppm"] = (period_ns / measured - 1.0) * 1e6;
        state.counters["stray_p99_us"] = percentile(0.99) / 1e3;
        state.counters["stray_p999_us"] = percentile(0.999) / 1e3;
        state.counters["stray_max_us"] = stray.back() / 1e3;
    }
}
BENCHMARK(pacing)->Arg(44100)->Arg(48000)->Arg(32000)->Iterations(1)->Unit(benchmark::kSecond);

void idle_players(benchmark::State &state) {
    const int players = static_cast<int>(state.range(0));
    const int seconds = seconds_from_env(10);
    for (auto _ : state) {
        std::vector<std::unique_ptr<timing_plug>> plugs;
        std::vector<std::unique_ptr<player>> list;
        {
            std::lock_guard lock(tamber_mutex);
            for (int i = 0; i < players; ++i) {
                plugs.push_back(std::make_unique<timing_plug>(16));
                list.push_back(std::make_unique<player>());
                player_init(*list.back(), &plugs.back()->plug, tb_id{});
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double start = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double used = cpu_seconds() - start;
        std::size_t buffers = 0;
        for (const auto &plug : plugs)
            buffers += plug->count.load();
        state.counters["cpu_percent_of_core"] = 100.0 * used / seconds;
        state.counters["buffers_asked"] = static_cast<double>(buffers);
        list.clear();
    }
}
BENCHMARK(idle_players)->Arg(0)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
