// Drives the server's audio path as its source services will: the LAN core
// and the audio transport started as for a LAN run, then K players, each
// behind a transmitter of a source service of this device (service index
// i + 1). Tests run it in the server's namespace of the virtual LAN and
// play the rooms from another one.
//
//   tamber_audio_probe --interface IF [--players K] [--url URL]... [--loop]
//                      [--duration S]
//
// One --url per player, in order; a player without one stays idle. --loop
// plays a track again when it ends. Without --duration the probe runs until
// SIGINT, SIGTERM, "quit" or the end of standard input.
//
// Standard input, one command per line: "play I URL", "stop I", "quit".
// Standard output, one JSON object per line (everything else the server
// prints goes to standard error):
//   {"event":"ready","player":I,"service_id":"<16 hex>","group":"236.a.b.c",
//    "address":"10.213.0.1","port":11248}            once per player
//   {"event":"play","player":I,"url":"...","t_ns":N}  N: CLOCK_MONOTONIC
//                                                     when play was called
//   {"event":"reason","player":I,"reason":N}          each player callback
//   {"event":"track","player":I,"name":"...","info":"..."}
//   {"event":"status","player":I,"text":"..."}        decoder status text
// A player whose stream stops being wanted while it plays (reason 2) plays
// its url again when a room asks again (reason 1), as a source resumes.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/player.hpp"
#include "audio/tb_audio.hpp"
#include "audio/tb_audio_tx.hpp"
#include "core/json.hpp"
#include "core/tb_core.hpp"
#include "core/tb_start.hpp"
#include "core/tb_task.hpp"
#include "net/tb_device.hpp"
#include "net/tb_socket.hpp"
#include "tamber_start.hpp"

namespace {

constexpr int max_players = tb_id_max_index; // service indices 1..35

struct options {
    std::string interface;
    int players = 1;
    std::vector<std::string> urls;
    bool loop = false;
    std::optional<double> duration_s;
};

struct probe_player {
    int index = 0;
    tb_id service_id{};
    tb_audio_tx_state *tx = nullptr;
    player p;
    std::string url;      // what plays, or played last; empty after a stop
    bool playing = false; // between a play and its end, error or stop
    bool resume = false;  // the stream stopped being wanted while playing
    std::string shown_name, shown_info, shown_status;
};

std::FILE *events = nullptr;
std::vector<std::unique_ptr<probe_player>> players;
bool loop_tracks = false;

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string dotted(std::uint32_t address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    const in_addr in{htonl(address)};
    inet_ntop(AF_INET, &in, text.data(), text.size());
    return text.data();
}

std::string id_hex(tb_id id) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : id.bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// One event line, written and flushed at once.
class event {
  public:
    event(std::string_view name, int player) : object_(json_mkobject()) {
        add("event", name);
        add("player", player);
    }
    event &add(std::string_view key, std::string_view text) {
        json_append_member(object_.get(), key, json_mkstring(text));
        return *this;
    }
    event &add(std::string_view key, std::int64_t number) {
        json_append_member(object_.get(), key, json_mknumber(static_cast<double>(number)));
        return *this;
    }
    ~event() {
        const std::string line = json_encode(object_.get());
        std::fprintf(events, "%s\n", line.c_str());
        std::fflush(events);
    }
    event(const event &) = delete;
    event &operator=(const event &) = delete;

  private:
    JsonPtr object_;
};

void callback(void *ctx, unsigned reason);

void play(probe_player &pp, std::string_view url) {
    pp.url = url;
    pp.playing = true;
    pp.resume = false;
    player_track track;
    tb_copy_text(track.name, url);
    tb_copy_text(track.url, url);
    const std::int64_t t_ns = monotonic_ns();
    player_play(pp.p, track, callback, &pp);
    event("play", pp.index).add("url", url).add("t_ns", t_ns);
}

void stop(probe_player &pp) {
    pp.url.clear();
    pp.playing = false;
    pp.resume = false;
    player_stop(pp.p);
}

// Runs on the system thread, from player_deliver.
void callback(void *ctx, unsigned reason) {
    probe_player &pp = *static_cast<probe_player *>(ctx);
    event("reason", pp.index).add("reason", static_cast<std::int64_t>(reason));
    switch (reason) {
    case player_reason_power_on:
        if (pp.resume && !pp.url.empty())
            play(pp, std::string(pp.url));
        break;
    case player_reason_power_off:
        // The player stops itself after this call.
        pp.resume = pp.playing;
        pp.playing = false;
        break;
    case player_reason_end_of_track:
        pp.playing = false;
        if (loop_tracks && !pp.url.empty())
            play(pp, std::string(pp.url));
        break;
    case player_reason_decoder_error:
    case player_reason_open_error:
        pp.playing = false;
        break;
    default:
        break;
    }
}

// Reports what the players show, once per change.
void task_proc(void *, std::uint32_t) {
    for (auto &entry : players) {
        probe_player &pp = *entry;
        const std::string name(tb_text(pp.p.status_track.name));
        const std::string info(tb_text(pp.p.status_track.info));
        const std::string status(tb_text(pp.p.decoder_status));
        if (name != pp.shown_name || info != pp.shown_info) {
            pp.shown_name = name;
            pp.shown_info = info;
            event("track", pp.index).add("name", name).add("info", info);
        }
        if (status != pp.shown_status) {
            pp.shown_status = status;
            if (!status.empty())
                event("status", pp.index).add("text", status);
        }
    }
}

constexpr tb_task_descriptor probe_task = {.task_proc = task_proc};

std::optional<int> parse_int(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

int usage(const char *program) {
    std::fprintf(stderr,
                 "Usage: %s --interface IF [--players K] [--url URL]... [--loop] "
                 "[--duration S]\n",
                 program);
    return 2;
}

bool parse_options(int argc, char **argv, options &out) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool has_value = false;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        const auto take = [&]() -> std::optional<std::string_view> {
            if (has_value)
                return value;
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "--loop") {
            out.loop = true;
            continue;
        }
        const auto v = take();
        if (!v)
            return false;
        if (arg == "--interface") {
            out.interface = *v;
        } else if (arg == "--players") {
            const auto n = parse_int(*v);
            if (!n || *n < 0 || *n > max_players)
                return false;
            out.players = *n;
        } else if (arg == "--url") {
            out.urls.emplace_back(*v);
        } else if (arg == "--duration") {
            char *end = nullptr;
            const std::string text(*v);
            const double seconds = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !(seconds >= 0))
                return false;
            out.duration_s = seconds;
        } else {
            return false;
        }
    }
    return !out.interface.empty() && out.urls.size() <= static_cast<std::size_t>(out.players);
}

probe_player *player_at(std::string_view index_text) {
    const auto index = parse_int(index_text);
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= players.size())
        return nullptr;
    return players[static_cast<std::size_t>(*index)].get();
}

// Returns false for "quit".
bool run_command(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    const auto word_end = line.find(' ');
    const std::string_view command = line.substr(0, word_end);
    std::string_view rest =
        word_end == std::string_view::npos ? std::string_view{} : line.substr(word_end + 1);
    if (command.empty())
        return true;
    if (command == "quit")
        return false;
    const auto index_end = rest.find(' ');
    const std::string_view index = rest.substr(0, index_end);
    const std::string_view argument =
        index_end == std::string_view::npos ? std::string_view{} : rest.substr(index_end + 1);
    probe_player *pp = player_at(index);
    std::lock_guard lock(tamber_mutex);
    if (command == "play" && pp && !argument.empty()) {
        play(*pp, argument);
    } else if (command == "stop" && pp && argument.empty()) {
        stop(*pp);
    } else {
        const std::string text(line);
        std::fprintf(stderr, "tamber_audio_probe: unknown command \"%s\"\n", text.c_str());
    }
    return true;
}

// Reads commands until "quit", the end of input (when it ends the run), the
// signal or the deadline.
void command_loop(std::optional<std::int64_t> deadline_ns, bool eof_ends) {
    std::string pending;
    bool input_open = true;
    std::array<char, 4096> buffer{};
    while (abort_signal.load() == 0) {
        if (deadline_ns && monotonic_ns() >= *deadline_ns)
            return;
        if (!input_open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 20) <= 0)
            continue;
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n <= 0) {
            if (!pending.empty() && !run_command(pending))
                return;
            pending.clear();
            if (eof_ends)
                return;
            input_open = false;
            continue;
        }
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (!run_command(line))
                return;
        }
        if (pending.size() > 65536)
            pending.clear(); // no line is that long
    }
}

} // namespace

int main(int argc, char **argv) {
    options opts;
    if (!parse_options(argc, argv, opts))
        return usage(argv[0]);
    loop_tracks = opts.loop;

    // Events own standard output; what the server's modules print goes to
    // standard error.
    events = fdopen(dup(STDOUT_FILENO), "w");
    if (!events)
        return 1;
    dup2(STDERR_FILENO, STDOUT_FILENO);

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::srand(static_cast<unsigned>(now.tv_sec) ^ static_cast<unsigned>(now.tv_nsec) ^
               static_cast<unsigned>(getpid()) << 16);
    tb_start_install_signals();
    curl_global_init(CURL_GLOBAL_ALL);

    {
        std::lock_guard lock(tamber_mutex);
        start_tamber(opts.interface);
        if (abort_signal.load() != 0)
            return 0;
        const auto mac = tb_device_own_record().mac;
        for (int i = 0; i < opts.players; ++i) {
            auto pp = std::make_unique<probe_player>();
            pp->index = i;
            pp->service_id = tb_id_make_id(mac, tb_class_source, static_cast<std::uint8_t>(i + 1));
            pp->tx = tb_audio_tx_of(tb_audio_add_proc(tb_audio_tx_task, pp->service_id));
            if (!pp->tx) {
                std::fprintf(stderr, "tamber_audio_probe: no transmitter for player %d\n", i);
                return 1;
            }
            player_init(pp->p, &pp->tx->plug, pp->service_id);
            if (auto *state = tb_task_add_state<player_task_state>(player_task, pp->service_id))
                state->target = &pp->p;
            players.push_back(std::move(pp));
        }
        tb_task_add(probe_task, tb_device_own_id());
        for (const auto &pp : players)
            event("ready", pp->index)
                .add("service_id", id_hex(pp->service_id))
                .add("group", dotted(pp->tx->group))
                .add("address", dotted(tb_socket_config().address))
                .add("port", tb_audio_port);
    }
    util_create_thread(tamber_system_thread_function, nullptr);
    util_create_thread(tamber_audio_thread_function, nullptr);
    {
        std::lock_guard lock(tamber_mutex);
        for (std::size_t i = 0; i < opts.urls.size(); ++i)
            if (!opts.urls[i].empty())
                play(*players[i], opts.urls[i]);
    }

    std::optional<std::int64_t> deadline;
    if (opts.duration_s)
        deadline = monotonic_ns() + static_cast<std::int64_t>(*opts.duration_s * 1e9);
    command_loop(deadline, !opts.duration_s);

    abort_signal.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::fflush(events);
    std::fflush(stderr);
    // The players' threads are not joined, as the server does not join its
    // threads.
    std::_Exit(0);
}
