// The player's output thread against a transmitter stand-in that notes the
// time of every buffer it hands out.
//
// Pacing: long-term packet rate against the nominal one (ppm) and how far
// packets stray from their ideal instants (p99, p99.9), per output rate.
// Idle: CPU time of 8 players with nothing wanted and nothing queued.
// Change: from player_play of another track to the first packet that
// carries it, for a local file at the same and at another sample rate, and
// for an MP3 over HTTP from a server on loopback (python3 -m http.server):
// the open, probe and decode of a station, without the LAN.
//
//   build/player_bench                          10 s per rate
//   PACING_SECONDS=60 build/player_bench --benchmark_filter=pacing
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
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

// Notes when the first packet of a track comes: the tracks are tones that
// differ in pitch, told apart by the sign changes of the left channel in
// one packet (300 frames).
struct change_plug {
    tb_audio_plug_record plug;
    std::array<tb_audio_packet, 4> ring{};
    std::atomic<std::size_t> count{0};
    std::atomic<int> wanted_low{0}, wanted_high{0}; // sign changes that name the new track
    std::atomic<std::int64_t> since{0}, heard{0};

    change_plug() {
        plug.get_buffer = get_buffer;
        plug.get_buffer_ctx = this;
    }
    static int crossings(const tb_audio_packet &packet) {
        int n = 0;
        std::int16_t before = 0;
        for (std::size_t f = 0; f < 300; ++f) {
            std::int16_t left = 0;
            std::memcpy(&left, packet.data() + 48 + f * 4, sizeof left);
            if (f > 0 && ((left < 0) != (before < 0)))
                ++n;
            before = left;
        }
        return n;
    }
    static tb_audio_packet *get_buffer(void *ctx) {
        auto &t = *static_cast<change_plug *>(ctx);
        const std::size_t i = t.count.load(std::memory_order_relaxed);
        const std::int64_t now = now_ns();
        // The packet handed out before is filled by now.
        if (i > 0 && t.since.load() != 0 && t.heard.load() == 0) {
            const int n = crossings(t.ring[(i - 1) % t.ring.size()]);
            if (n >= t.wanted_low.load() && n <= t.wanted_high.load())
                t.heard.store(now);
        }
        t.count.store(i + 1, std::memory_order_relaxed);
        return &t.ring[i % t.ring.size()];
    }
};

struct change_media {
    std::filesystem::path dir;
    pid_t http = -1;
    int port = 0;

    change_media() {
        std::array<char, 32> pattern{"/tmp/tamber-change-XXXXXX"};
        if (::mkdtemp(pattern.data()))
            dir = pattern.data();
    }
    ~change_media() {
        if (http > 0) {
            ::kill(http, SIGTERM);
            ::waitpid(http, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool make(const std::string &name, int hertz, int rate, const std::string &codec) const {
        const std::string command =
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i 'sine=frequency=" +
            std::to_string(hertz) + ":sample_rate=" + std::to_string(rate) +
            ":duration=20' -ac 2 " + codec + " '" + (dir / name).string() + "'";
        return std::system(command.c_str()) == 0;
    }
    // A plain HTTP server on loopback for the folder.
    bool serve() {
        port = 20000 + static_cast<int>(::getpid() % 20000);
        http = ::fork();
        if (http == 0) {
            const std::string port_text = std::to_string(port);
            const std::string dir_text = dir.string();
            ::execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1",
                     "--directory", dir_text.c_str(), port_text.c_str(),
                     static_cast<char *>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        return http > 0;
    }
};

player_track track_of(const std::string &url) {
    player_track track;
    player_track_init(track);
    std::copy_n(url.begin(), std::min(url.size(), track.url.size() - 1), track.url.begin());
    return track;
}

void play_and_wait(player &p, change_plug &tx, const std::string &url, int low, int high,
                   std::vector<double> &ms) {
    tx.heard.store(0);
    tx.wanted_low.store(low);
    tx.wanted_high.store(high);
    const std::int64_t start = now_ns();
    tx.since.store(start);
    {
        std::lock_guard lock(tamber_mutex);
        player_play(p, track_of(url), nullptr, nullptr);
    }
    while (tx.heard.load() == 0 && now_ns() - start < 5'000'000'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (tx.heard.load() != 0)
        ms.push_back(static_cast<double>(tx.heard.load() - start) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

// Each kind of change five times, back and forth: 440 Hz (3 to 7 sign
// changes a packet at 44.1 kHz) and 1000 Hz (12 to 16).
void station_change(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(0)); // 0 same rate, 1 other rate, 2 HTTP
    change_media media;
    if (!media.make("a.mp3", 440, 44100, "-c:a libmp3lame -b:a 128k") ||
        !media.make("b.mp3", 1000, 44100, "-c:a libmp3lame -b:a 128k") ||
        !media.make("b.flac", 1000, 48000, "-c:a flac")) {
        state.SkipWithError("ffmpeg could not make the tones");
        return;
    }
    // CHANGE_URL names another stream of a 1000 Hz tone for the HTTP case
    // (a radio server on loopback, say).
    const char *other_url = std::getenv("CHANGE_URL");
    if (kind == 2 && !other_url && !media.serve()) {
        state.SkipWithError("no HTTP server");
        return;
    }
    const std::string a = (media.dir / "a.mp3").string();
    const std::string b = kind == 0   ? (media.dir / "b.mp3").string()
                          : kind == 1 ? (media.dir / "b.flac").string()
                          : other_url ? std::string(other_url)
                                      : "http://127.0.0.1:" + std::to_string(media.port) + "/b.mp3";
    for (auto _ : state) {
        change_plug tx;
        std::vector<double> to_b, to_a;
        {
            player p;
            {
                std::lock_guard lock(tamber_mutex);
                player_init(p, &tx.plug, tb_id{});
            }
            tb_audio_plug_set_active(&tx.plug, true);
            play_and_wait(p, tx, a, 3, 7, to_a);
            to_a.clear();
            for (int n = 0; n < 5; ++n) {
                play_and_wait(p, tx, b, 12, 16, to_b);
                play_and_wait(p, tx, a, 3, 7, to_a);
            }
            std::lock_guard lock(tamber_mutex);
            player_stop(p);
        }
        if (to_b.size() < 5 || to_a.size() < 5) {
            state.SkipWithError("a change was not heard within 5 s");
            return;
        }
        std::sort(to_b.begin(), to_b.end());
        std::sort(to_a.begin(), to_a.end());
        state.counters["to_new_median_ms"] = to_b[to_b.size() / 2];
        state.counters["to_new_max_ms"] = to_b.back();
        state.counters["back_median_ms"] = to_a[to_a.size() / 2];
        state.counters["back_max_ms"] = to_a.back();
    }
}
BENCHMARK(station_change)
    ->ArgName("same_rate0_other_rate1_http2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
