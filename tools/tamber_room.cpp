// tamber_room: a room device as the audio transmitter sees it. Joins the
// stream group of one source service, asks the server for the stream every
// 100 ms with the slots it missed, reassembles the PCM in order, writes it
// to a WAV file or pipes it to a player, and reports what it heard (loss,
// recovery, pacing, jitter) as JSON. Runs only inside a namespace of the
// virtual LAN (scripts/vlan.sh, tools/tamberlan): it sends to the LAN.
//
//   tamber_room --server 10.213.0.1 --service-id 03025442D5000100
//               --group 236.240.0.1 --wav out.wav --duration 10 --report r.json
//
// The PCM is written in wire order: per frame the source's right channel
// first, then its left (a WAV player hears the sides swapped); --swap writes
// the standard left/right order.
//
// --tones FILE logs what the room hears, one line per --tone-window seconds
// of arrivals (0.1 by default): the monotonic time of the window's first
// packet, its packets, those all silent, and the frequency of each channel
// in wire order from rising zero crossings. A simulator playing a distinct
// tone per station tells from it which station a room hears, from when,
// and whether the sound ran dry in between.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/tb_fd.hpp"
#include "core/tb_id.hpp"
#include "core/tb_wire.hpp"
#include "net/tb_msg_audio.hpp"

namespace {

using audio_stream = tb_msg_audio_stream;
using audio_request = tb_msg_audio_request;
// Default UDP port, used for the group socket, the unicast socket and the requests sent to the
// server.
constexpr std::uint16_t audio_port = 11248;
// Bytes of PCM in one packet; each frame takes 4 of them (two 16-bit samples), which is why output
// and tone_log divide sizes by 4.
constexpr std::size_t audio_pcm_size = audio_stream::pcm_size;
// main advances the next request time by this, so requests go out every 100 ms while asking.
constexpr std::int64_t request_period_ns = 100'000'000;
// A stream silent for this long has stopped; its next packet starts anew
// (the transmitter numbers slots from 0 again after a stop).
constexpr std::int64_t stream_gap_ns = 1'000'000'000;
// Random drops stop this long before the end (drop_until_ns_ = end - drop_grace_ns), leaving
// several request periods for the last dropped slots to be asked for and resent before the run
// stops.
constexpr std::int64_t drop_grace_ns = 700'000'000;
// The only interface whose address the room uses, and the one whose hardware address becomes part
// of the room's id.
constexpr std::string_view vlan_interface = "tbveth0";

// Set from the SIGINT/SIGTERM handler and read by the main loop on each pass; an interrupted poll
// returns EINTR, so the flag is seen at once.
std::atomic<bool> stop_requested{false};

// Only sets the flag; all cleanup runs in main after the loop ends.
void on_signal(int) {
    stop_requested = true;
}

// Nanoseconds of the given clock in one int64. The monotonic clock drives scheduling and arrival
// windows; the realtime clock is compared with the kernel's SO_TIMESTAMPNS stamps, which are on
// that clock.
std::int64_t now_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Defaults for every option; service and group have none, and parse_options fails while either is
// unset.
struct options {
    std::string server = "10.213.0.1";
    std::optional<tb_id> service;
    std::string group;
    std::uint16_t port = audio_port;
    std::string address; // own address on tbveth0; the first 10.213.x one by default
    std::string wav;
    std::string pipe;
    std::string report;
    std::string tones;
    double tone_window = 0.1;
    bool swap = false;
    // Chance from 0 to 1 that any audio packet is thrown away on purpose, to test recovery.
    double drop = 0;
    std::uint32_t seed = 1;
    double duration = 10;
    // Negative means requests go on until the end; otherwise seconds after the first request.
    double stop_requests_after = -1;
    // Seconds to only listen before the first request is sent.
    double listen_first = 0;
    std::size_t window = 128; // packets a missing slot is asked for
    // Cap on the missing slots named in one request, at most audio_request::max_slots; 0 sends
    // requests that name no slot.
    std::size_t max_slots = 16;
};

void usage() {
    std::fprintf(stderr,
                 "usage: tamber_room --service-id HEX16 --group 236.x.y.z [--server 10.213.0.1]\n"
                 "         [--port 11248] [--address IP] [--wav FILE] [--pipe CMD] [--swap]\n"
                 "         [--drop P] [--seed N] [--duration S] [--stop-requests-after S]\n"
                 "         [--listen-first S] [--window PACKETS] [--max-slots N] [--report FILE]\n"
                 "         [--tones FILE] [--tone-window S]\n"
                 "Runs only in a namespace of the virtual LAN (interface tbveth0, 10.213.x).\n");
}

// Accepts 14 characters through tb_id_sscan, or 16 hex digits read two per byte into bytes[0..7];
// any other length is rejected.
std::optional<tb_id> parse_service(std::string_view text) {
    if (text.size() == 14)
        return tb_id_sscan(text);
    if (text.size() != 16)
        return std::nullopt;
    tb_id id;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto [end, ec] =
            std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, id.bytes[i], 16);
        // The end check rejects a pair that parsed only partly, such as "3G", where from_chars
        // stops after one digit.
        if (ec != std::errc{} || end != text.data() + 2 * i + 2)
            return std::nullopt;
    }
    return id;
}

// The whole text must be a number: "10s" parses 10 but uses 2 of 3 characters and fails; stod
// throws on empty or non-numeric text, and the catch turns that into false.
bool parse_number(std::string_view text, double &out) {
    try {
        std::size_t used = 0;
        out = std::stod(std::string(text), &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

// Every option except --swap takes the next argument as its value. String options are matched
// before the numeric check, so a value like "out.wav" is accepted for them; every other option
// needs a fully numeric value within its range, or the option name is unknown and parsing fails.
bool parse_options(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--swap") {
            o.swap = true;
            continue;
        }
        // A value-taking option given as the last argument.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tamber_room: %s needs a value\n", argv[i]);
            return false;
        }
        const std::string_view value = argv[++i];
        double number = 0;
        const bool numeric = parse_number(value, number);
        if (arg == "--server") {
            o.server = value;
        } else if (arg == "--service-id") {
            o.service = parse_service(value);
            if (!o.service) {
                std::fprintf(stderr, "tamber_room: bad service id %s\n", argv[i]);
                return false;
            }
        } else if (arg == "--group") {
            o.group = value;
        } else if (arg == "--address") {
            o.address = value;
        } else if (arg == "--wav") {
            o.wav = value;
        } else if (arg == "--pipe") {
            o.pipe = value;
        } else if (arg == "--report") {
            o.report = value;
        } else if (arg == "--tones") {
            o.tones = value;
        } else if (!numeric) {
            std::fprintf(stderr, "tamber_room: %s: not a number: %s\n", argv[i - 1], argv[i]);
            return false;
        } else if (arg == "--port" && number >= 1 && number <= 65535) {
            o.port = static_cast<std::uint16_t>(number);
        } else if (arg == "--drop" && number >= 0 && number <= 1) {
            o.drop = number;
        } else if (arg == "--seed" && number >= 0) {
            o.seed = static_cast<std::uint32_t>(number);
        } else if (arg == "--duration" && number > 0) {
            o.duration = number;
        } else if (arg == "--stop-requests-after" && number >= 0) {
            o.stop_requests_after = number;
        } else if (arg == "--tone-window" && number >= 0.01 && number <= 10) {
            o.tone_window = number;
        } else if (arg == "--listen-first" && number >= 0) {
            o.listen_first = number;
        } else if (arg == "--window" && number >= 1 && number <= 240) {
            o.window = static_cast<std::size_t>(number);
        } else if (arg == "--max-slots" && number >= 0 && number <= audio_request::max_slots) {
            o.max_slots = static_cast<std::size_t>(number);
        } else {
            std::fprintf(stderr, "tamber_room: bad option %s %s\n", argv[i - 1], argv[i]);
            return false;
        }
    }
    // Without a service id and a group there is nothing to join or ask for.
    if (!o.service || o.group.empty()) {
        usage();
        return false;
    }
    return true;
}

bool in_vlan_range(in_addr a) {
    return (ntohl(a.s_addr) >> 16) == ((10u << 8) | 213u);
}

// The virtual LAN's namespaces hold only the loopback and tbveth*; tbveth0
// carries a 10.213.x address. Anywhere else (the machine's own namespace)
// the room refuses to send.
std::optional<in_addr> vlan_address(const std::string &wanted) {
    // Returns nothing if getifaddrs fails.
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    // Frees the interface list on every return, the early ones included.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> owner(list, freeifaddrs);
    std::optional<in_addr> found;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        const std::string_view name = i->ifa_name ? i->ifa_name : "";
        // A single interface other than lo or a tbveth* one means this is not a namespace of the
        // virtual LAN, and the whole search fails.
        if (name != "lo" && !name.starts_with("tbveth"))
            return std::nullopt;
        if (name != vlan_interface || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr;
        if (!in_vlan_range(a))
            continue;
        std::array<char, INET_ADDRSTRLEN> text{};
        inet_ntop(AF_INET, &a, text.data(), text.size());
        if (wanted.empty() ? !found : wanted == text.data())
            found = a;
    }
    return found;
}

// Reads tbveth0's hardware address with SIOCGIFHWADDR on any open socket; the zeroed request keeps
// the name terminated, since "tbveth0" is shorter than the field.
std::optional<std::array<std::uint8_t, 6>> interface_mac(int fd) {
    ifreq request{};
    std::memcpy(request.ifr_name, vlan_interface.data(), vlan_interface.size());
    if (ioctl(fd, SIOCGIFHWADDR, &request) != 0)
        return std::nullopt;
    std::array<std::uint8_t, 6> mac{};
    std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, mac.size());
    return mac;
}

// Returns an invalid fd on socket or bind failure, and main reports it. The socket is non-blocking
// so drain can read until the queue is empty.
tb_unique_fd udp_socket(in_addr bind_address, std::uint16_t port) {
    tb_unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    const int one = 1;
    // Lets the group socket and the unicast socket share the port, and lets several rooms in one
    // namespace bind the same group and port.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Makes the kernel attach its receive time to each datagram; drain reads it for pacing and
    // jitter.
    setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    const int buffer = 4 << 20;
    // SO_RCVBUFFORCE needs privilege to exceed the system limit; without it SO_RCVBUF is tried,
    // which the kernel caps at its maximum.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = bind_address;
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

// Fixed-size WAV writer: 16-bit stereo; the sizes are filled in at close.
class wav_file {
  public:
    // Writes a zeroed 44-byte placeholder so the PCM starts at offset 44; close overwrites it with
    // the real header.
    bool open(const std::string &path) {
        file_.reset(std::fopen(path.c_str(), "wb"));
        if (!file_)
            return false;
        std::array<std::uint8_t, 44> header{};
        return std::fwrite(header.data(), 1, header.size(), file_.get()) == header.size();
    }
    // The header takes the rate of the first packet with sound (the player
    // may send silence at another rate before a track starts), else of the
    // first packet.
    void set_rate(std::uint32_t rate, bool sounding) {
        // Each rate is latched once; later rate changes leave the header as it is.
        if (first_rate_ == 0)
            first_rate_ = rate;
        if (sounding && sound_rate_ == 0)
            sound_rate_ = rate;
    }
    // Counts the bytes actually written, so a short write still leaves the header sizes matching
    // the file.
    void write(std::span<const std::uint8_t> pcm) {
        if (file_)
            data_bytes_ += std::fwrite(pcm.data(), 1, pcm.size(), file_.get());
    }
    // Does nothing if the file was never opened or is already closed. The rate falls back from the
    // first sounding packet, to the first packet, to 48000 if no packet came.
    void close() {
        if (!file_)
            return;
        const std::uint32_t rate = sound_rate_ ? sound_rate_ : first_rate_ ? first_rate_ : 48000;
        std::array<std::uint8_t, 44> h{};
        auto put32 = [&](std::size_t off, std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                h[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        auto put16 = [&](std::size_t off, std::uint16_t v) {
            h[off] = static_cast<std::uint8_t>(v);
            h[off + 1] = static_cast<std::uint8_t>(v >> 8);
        };
        // Clamped so that 36 + data still fits in 32 bits: ~0u - 36 = 4294967259.
        const auto data =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes_, ~0u - 36));
        std::memcpy(h.data(), "RIFF", 4);
        // The RIFF size counts everything after its first 8 bytes: 36 bytes of header plus the
        // data.
        put32(4, 36 + data);
        std::memcpy(h.data() + 8, "WAVEfmt ", 8);
        // The fmt chunk is 16 bytes, format 1 (PCM), 2 channels.
        put32(16, 16);
        put16(20, 1); // PCM
        put16(22, 2);
        put32(24, rate);
        // Byte rate is the sample rate times 4 bytes per frame, e.g. 48000 gives 192000; the block
        // align below is the same 4 bytes.
        put32(28, rate * 4);
        put16(32, 4);
        put16(34, 16);
        std::memcpy(h.data() + 36, "data", 4);
        put32(40, data);
        // Goes back over the placeholder; reset then closes the file, so a second close does
        // nothing.
        std::fseek(file_.get(), 0, SEEK_SET);
        std::fwrite(h.data(), 1, h.size(), file_.get());
        file_.reset();
    }

  private:
    tb_file file_;
    std::uint32_t first_rate_ = 0;
    std::uint32_t sound_rate_ = 0;
    std::uint64_t data_bytes_ = 0;
};

// The --tones log: per window of arrival time, the packets taken, those
// all zero, and each channel's frequency from the rising zero crossings
// over the sample intervals seen: those inside each packet, and the one
// between neighbouring positions once both have come, in whatever order (a
// tone locked to the packet length crosses at the border every time).
class tone_log {
  public:
    // Turns the window into nanoseconds (0.1 s gives 100'000'000); start_ns is where window 0
    // begins, so window indexes count from the room's start.
    bool open(const std::string &path, double window_s, std::int64_t start_ns) {
        file_.reset(std::fopen(path.c_str(), "w"));
        if (!file_)
            return false;
        window_ns_ = static_cast<std::int64_t>(window_s * 1e9);
        start_ns_ = start_ns;
        std::fprintf(file_.get(), "# first_packet_ns packets silent hz_first hz_second\n");
        return true;
    }

    // Called only for packets newly stored, so duplicates and late packets never count. A packet
    // 0.25 s after start with 0.1 s windows falls in window 2; a new index first writes and clears
    // the previous window, and index_ starting at -1 makes the first packet open one. Windows
    // without packets write no line.
    void note(std::int64_t mono_ns, std::int64_t position, std::span<const std::uint8_t> pcm,
              std::uint32_t rate) {
        const std::size_t frames = pcm.size() / 4;
        if (!file_ || rate == 0 || frames == 0)
            return;
        const std::int64_t index = (mono_ns - start_ns_) / window_ns_;
        if (index != index_) {
            write();
            index_ = index;
            first_ns_ = mono_ns;
        }
        ++packets_;
        bool silent = true;
        edge here{position, rate, {}, {}};
        std::array<std::int16_t, 2> previous{};
        // Samples are little-endian signed 16-bit, channels interleaved in wire order. A rising
        // crossing is a negative sample followed by one at or above zero; only pairs inside the
        // packet count here (f > 0), the border to a neighbour is left to border().
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t c = 0; c < 2; ++c) {
                const std::size_t at = 4 * f + 2 * c;
                const auto v = static_cast<std::int16_t>(
                    static_cast<std::uint16_t>(pcm[at] | (pcm[at + 1] << 8)));
                silent = silent && v == 0;
                if (f > 0 && previous[c] < 0 && v >= 0)
                    ++crossings_[c];
                previous[c] = v;
                if (f == 0)
                    here.first[c] = v;
            }
        }
        here.last = previous;
        if (silent)
            ++silent_;
        // A packet of F frames spans F - 1 sample intervals, e.g. 100 frames at 48000 Hz add
        // 99/48000 s. A 1000 Hz tone seen for 0.1 s gives about 100 crossings, so 100 / 0.1 = 1000
        // Hz.
        seconds_ += static_cast<double>(frames - 1) / rate;
        // Neighbours live in a 256-entry ring by position mod 256; an entry counts only if its
        // stored position and rate match exactly, so one from 256 positions earlier, or an empty
        // one (position -1, rate 0), is skipped. For position 0 the index wraps to 255, whose
        // empty entry fails the rate test. Checking both sides counts each border once, when the
        // second of the pair arrives.
        const edge &before = ring_[static_cast<std::size_t>(position - 1) % ring_.size()];
        if (before.position == position - 1 && before.rate == rate)
            border(before, here);
        const edge &after = ring_[static_cast<std::size_t>(position + 1) % ring_.size()];
        if (after.position == position + 1 && after.rate == rate)
            border(here, after);
        ring_[static_cast<std::size_t>(position) % ring_.size()] = here;
    }

    // Writes the window still open; without it the last window's line is lost.
    void close() {
        write();
        file_.reset();
    }

  private:
    // The first and last frame of a packet taken, by its position.
    struct edge {
        // -1 marks a ring entry that never held a packet.
        std::int64_t position = -1;
        std::uint32_t rate = 0;
        std::array<std::int16_t, 2> first{};
        std::array<std::int16_t, 2> last{};
    };

    // Adds a crossing where a channel goes from negative at the end of one packet to non-negative
    // at the start of the next, and the one sample interval between them.
    void border(const edge &earlier, const edge &later) {
        for (std::size_t c = 0; c < 2; ++c)
            if (earlier.last[c] < 0 && later.first[c] >= 0)
                ++crossings_[c];
        seconds_ += 1.0 / later.rate;
    }

    // Writes nothing for a window without packets. Frequency is crossings per second of sample
    // intervals seen, 0 if none; the counters then start again for the next window.
    void write() {
        if (!file_ || packets_ == 0)
            return;
        const auto hz = [&](std::size_t c) {
            return seconds_ > 0 ? static_cast<double>(crossings_[c]) / seconds_ : 0.0;
        };
        std::fprintf(file_.get(), "%lld %u %u %.1f %.1f\n", static_cast<long long>(first_ns_),
                     packets_, silent_, hz(0), hz(1));
        packets_ = 0;
        silent_ = 0;
        crossings_ = {};
        seconds_ = 0;
    }

    tb_file file_;
    std::int64_t window_ns_ = 100'000'000;
    std::int64_t start_ns_ = 0;
    // -1 means no window has been opened yet.
    std::int64_t index_ = -1;
    std::int64_t first_ns_ = 0;
    std::uint32_t packets_ = 0;
    std::uint32_t silent_ = 0;
    std::array<std::uint64_t, 2> crossings_{};
    double seconds_ = 0;
    std::array<edge, 256> ring_{};
};

// pclose waits for the player command to exit, so resetting room::player ends the player.
struct pipe_closer {
    void operator()(std::FILE *f) const { pclose(f); }
};

// One received packet's place in the stream: slots wrap at 256, so each
// packet gets an unwrapped position counted from the stream's first packet.
struct slot_entry {
    // Unwrapped position; window_ keeps entries in position order.
    std::int64_t position = 0;
    // False marks a hole: a slot not yet received, asked for by missing_slots and written as
    // silence if it never comes.
    bool present = false;
    std::array<std::uint8_t, audio_pcm_size> pcm{};
};

struct stats {
    std::uint64_t received = 0; // audio packets of the service, dropped ones included
    // Regular packets (the stream opcode); resent below counts the insert opcode.
    std::uint64_t stream = 0;
    std::uint64_t resent = 0;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_stream = 0; // of them regular packets (the rest: resends)
    // Resends that filled a hole; unrecovered counts holes written out as silence.
    std::uint64_t recovered = 0;
    std::uint64_t unrecovered = 0;
    // Regular packets for a position already present.
    std::uint64_t duplicates = 0;
    std::uint64_t late = 0;    // resends of slots not missing (any more)
    std::uint64_t flagged = 0; // request flag set
    std::uint64_t ignored = 0; // other datagrams
    std::uint64_t requests = 0;
    std::uint64_t slots_requested = 0;
    std::uint64_t restarts = 0;
    // Frames handed to the outputs, silence for lost slots included.
    std::uint64_t frames_written = 0;
    // Times on the monotonic clock, -1 until the event happens.
    std::int64_t first_request_ns = -1;
    std::int64_t last_request_ns = -1;
    std::int64_t first_packet_ns = -1;
    std::int64_t last_packet_ns = -1;
    std::int64_t first_sound_ns = -1; // the first packet whose PCM is not all zero
    // Set when any audio packet of the service arrives before the first request went out.
    bool packet_before_request = false;
    std::vector<std::uint32_t> rates; // in the order they first came
    // Pacing, from the kernel's arrival stamps of regular packets.
    std::int64_t pace_first_stamp = -1;
    std::int64_t pace_first_position = 0;
    std::int64_t pace_last_stamp = -1;
    std::int64_t pace_last_position = 0;
    // Time and positions between the first and the last paced packet.
    std::int64_t pace_span_ns = 0;
    std::int64_t pace_span_packets = 0;
    // The sample rate pacing is measured at; a different rate restarts pacing.
    std::uint32_t pace_rate = 0;
    // The least-squares line through (position, arrival) of the packets
    // since pacing started, kept as running means and sums of products
    // about them: its slope is the packet period, which one late packet at
    // either end does not move as it moves the span's.
    double fit_n = 0, fit_mean_x = 0, fit_mean_y = 0, fit_cxy = 0, fit_m2x = 0;
    std::vector<std::int64_t> jitter_ns; // |arrival interval - nominal period|
};

// The receiving side: the window of positions still open, the counters and
// the outputs.
struct room {
    // Seeding from --seed makes the drop pattern repeat for a given seed and order of arrivals.
    explicit room(const options &o) : opt_(o), random_(o.seed) {}

    options opt_;
    stats st;
    std::mt19937 random_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    // When a stream exists, window_[k] holds position next_out_ + k, so its size is highest_ -
    // next_out_ + 1.
    std::deque<slot_entry> window_; // positions next_out .. highest
    // -1 before the first packet.
    std::int64_t highest_ = -1;
    std::int64_t next_out_ = 0;
    // Wire slot of the packet at highest_; place and missing_for count slot distances from it.
    std::uint8_t highest_slot_ = 0;
    // Monotonic arrival of the last regular packet, used to spot a gap that restarts the stream;
    // resends do not update it.
    std::int64_t last_arrival_ns_ = -1;
    // The last paced packet, used for the jitter between consecutive positions.
    std::int64_t previous_stamp_ = -1;
    std::int64_t previous_position_ = -1;
    // Packets are dropped on purpose only until then, so that the last ones
    // dropped can still be asked for before the room ends.
    std::int64_t drop_until_ns_ = INT64_MAX;
    bool have_stream_ = false;
    wav_file wav;
    tone_log tones;
    std::unique_ptr<std::FILE, pipe_closer> player;

    // With --swap the two 16-bit samples of each 4-byte frame trade places: bytes R0 R1 L0 L1
    // become L0 L1 R0 R1. A failed write to the player (it may have exited; SIGPIPE is ignored)
    // drops the pipe, and output goes on to the WAV file only.
    void output(std::span<const std::uint8_t> pcm) {
        std::array<std::uint8_t, audio_pcm_size> swapped{};
        if (opt_.swap) {
            for (std::size_t i = 0; i + 3 < pcm.size(); i += 4) {
                swapped[i] = pcm[i + 2];
                swapped[i + 1] = pcm[i + 3];
                swapped[i + 2] = pcm[i];
                swapped[i + 3] = pcm[i + 1];
            }
            pcm = std::span<const std::uint8_t>(swapped.data(), pcm.size());
        }
        wav.write(pcm);
        if (player && std::fwrite(pcm.data(), 1, pcm.size(), player.get()) != pcm.size())
            player.reset();
        st.frames_written += pcm.size() / 4;
    }

    // Writes out what is complete, and what has waited too long for a
    // missing slot (as silence); everything with `all`.
    void flush(bool all) {
        // Holes are written as this zeroed packet, so the output keeps its timing.
        static constexpr std::array<std::uint8_t, audio_pcm_size> silence{};
        while (!window_.empty()) {
            slot_entry &e = window_.front();
            // With window 128 and highest 300, a hole at 172 (300 - 172 = 128) is given up, one at
            // 173 still waits. A waiting hole stops the flush, so present entries behind it wait
            // too and output stays in order.
            const bool too_old = highest_ - e.position >= static_cast<std::int64_t>(opt_.window);
            if (!e.present && !all && !too_old)
                break;
            if (e.present) {
                output(e.pcm);
            } else {
                ++st.unrecovered;
                output(silence);
            }
            // Popping and advancing next_out_ together keeps window_[0] at position next_out_.
            window_.pop_front();
            ++next_out_;
        }
    }

    // Null for positions already written out (below next_out_) or not yet opened (above highest_).
    slot_entry *entry(std::int64_t position) {
        if (position < next_out_ || position > highest_)
            return nullptr;
        return &window_[static_cast<std::size_t>(position - next_out_)];
    }

    // Positions go on counting up over a restart; pacing starts again.
    void restart_stream() {
        // Writes out everything, holes as silence and counted unrecovered, leaving window_ empty;
        // with have_stream_ false the next place() starts at next_out_, so positions keep
        // increasing.
        flush(true);
        have_stream_ = false;
        reset_pace();
        ++st.restarts;
    }

    // Clears the fit and the first and last stamps, so the next paced packet becomes the new
    // origin; previous_stamp_ = -1 keeps a jitter sample from spanning the gap.
    void reset_pace() {
        st.pace_first_stamp = -1;
        st.pace_last_stamp = -1;
        st.fit_n = st.fit_mean_x = st.fit_mean_y = st.fit_cxy = st.fit_m2x = 0;
        previous_stamp_ = -1;
    }

    // Welford-style running update: x and y are offsets from the first paced packet, which keeps
    // the doubles small. Each co-moment adds the change against the old mean times the change
    // against the new mean.
    void fit(std::int64_t stamp, std::int64_t position) {
        const double x = static_cast<double>(position - st.pace_first_position);
        const double y = static_cast<double>(stamp - st.pace_first_stamp);
        st.fit_n += 1;
        const double dx = x - st.fit_mean_x;
        st.fit_mean_x += dx / st.fit_n;
        st.fit_mean_y += (y - st.fit_mean_y) / st.fit_n;
        st.fit_cxy += dx * (y - st.fit_mean_y);
        st.fit_m2x += dx * (x - st.fit_mean_x);
    }

    // The unwrapped position of a regular packet's slot: ahead of the
    // highest by 1..127, or behind it (a reordered packet).
    std::int64_t place(std::uint8_t slot) {
        // The first packet of a stream takes position next_out_ and opens a single hole, which the
        // caller fills.
        if (!have_stream_) {
            have_stream_ = true;
            highest_ = next_out_;
            highest_slot_ = slot;
            window_.push_back(slot_entry{highest_, false, {}});
            return highest_;
        }
        // The slot distance mod 256: from highest slot 250, slot 3 is (3 - 250) mod 256 = 9 ahead,
        // opening 9 entries and raising highest_ by 9.
        const auto ahead = static_cast<std::uint8_t>(slot - highest_slot_);
        // A distance of 0 (the highest slot again) or 128 and more counts as behind: from highest
        // slot 3, slot 250 is (3 - 250) mod 256 = 9 behind, i.e. highest_ - 9. A position so found
        // below next_out_ has no entry and is counted late.
        if (ahead != 0 && ahead < 128) {
            for (int i = 0; i < ahead; ++i)
                window_.push_back(slot_entry{++highest_, false, {}});
            highest_slot_ = slot;
            return highest_;
        }
        return highest_ - static_cast<std::uint8_t>(highest_slot_ - slot);
    }

    // A resent slot fills the newest missing position with that slot number.
    slot_entry *missing_for(std::uint8_t slot) {
        // Uses the same backward distance as place, so a resend can only name a position at or
        // below highest_ and never opens new ones; it is accepted only into a hole.
        if (!have_stream_)
            return nullptr;
        const std::int64_t position = highest_ - static_cast<std::uint8_t>(highest_slot_ - slot);
        slot_entry *e = entry(position);
        return e && !e->present ? e : nullptr;
    }

    // Runs for every regular packet, dropped ones too, so pacing and jitter describe arrivals, not
    // drops. period_ns = 300e9 / rate, e.g. 6'250'000 ns at 48000.
    void pace(std::int64_t stamp, std::int64_t position, std::uint32_t rate) {
        if (rate == 0)
            return;
        if (rate != st.pace_rate) {
            st.pace_rate = rate;
            reset_pace();
        }
        const double period_ns = 300e9 / rate;
        // Jitter is taken only when this packet directly follows the last paced one; a reordered
        // packet (position not above the previous) neither gives a sample nor moves the reference.
        if (previous_stamp_ >= 0 && position == previous_position_ + 1) {
            const auto interval = stamp - previous_stamp_;
            st.jitter_ns.push_back(
                static_cast<std::int64_t>(std::abs(static_cast<double>(interval) - period_ns)));
        }
        if (previous_stamp_ < 0 || position > previous_position_) {
            previous_stamp_ = stamp;
            previous_position_ = position;
        }
        // The first packet sets the origin; after that only positions beyond the last extend the
        // span and feed the fit, so reordered packets leave both as they are.
        if (st.pace_first_stamp < 0) {
            st.pace_first_stamp = stamp;
            st.pace_first_position = position;
            fit(stamp, position);
        } else if (st.pace_last_stamp < 0 || position > st.pace_last_position) {
            st.pace_last_stamp = stamp;
            st.pace_last_position = position;
            st.pace_span_ns = stamp - st.pace_first_stamp;
            st.pace_span_packets = position - st.pace_first_position;
            fit(stamp, position);
        }
    }

    // mono_ns is the arrival on the monotonic clock (for windows and stream gaps), stamp_ns the
    // kernel's realtime stamp (for pacing).
    void receive(tb_bytes data, std::int64_t mono_ns, std::int64_t stamp_ns) {
        const auto header = tb_packet_header::decode(data);
        const std::uint16_t opcode = header ? header->opcode : 0;
        const auto packet = audio_stream::decode(data);
        // Takes only a regular or insert packet from the chosen service whose header length and
        // datagram size are both exactly audio_stream::size; anything else is counted as ignored.
        if (!header || !packet ||
            (opcode != audio_stream::opcode && opcode != audio_stream::insert_opcode) ||
            header->source != *opt_.service || header->length != audio_stream::size ||
            data.size() != audio_stream::size) {
            ++st.ignored;
            return;
        }
        // Counted before the slot check, so a packet with a bad slot shows up in both received and
        // ignored.
        ++st.received;
        if (st.first_request_ns < 0)
            st.packet_before_request = true;
        if (st.first_packet_ns < 0)
            st.first_packet_ns = mono_ns;
        st.last_packet_ns = mono_ns;
        const std::uint32_t rate = packet->samplerate;
        if (std::find(st.rates.begin(), st.rates.end(), rate) == st.rates.end())
            st.rates.push_back(rate);
        if (packet->request != 0)
            ++st.flagged;
        const std::uint16_t wire_slot = packet->sequence;
        // Sequence numbers at or above slot_count are not valid slots.
        if (wire_slot >= audio_stream::slot_count) {
            ++st.ignored;
            return;
        }
        const auto slot = static_cast<std::uint8_t>(wire_slot);
        const tb_bytes pcm = packet->pcm;
        // Sounding means any nonzero byte; this decides first_sound_ns and the WAV header's rate.
        const bool sounding =
            std::any_of(pcm.begin(), pcm.end(), [](std::uint8_t b) { return b != 0; });
        if (sounding && st.first_sound_ns < 0)
            st.first_sound_ns = mono_ns;
        wav.set_rate(rate, sounding);
        if (opcode == audio_stream::opcode) {
            ++st.stream;
            // More than 1 s since the last regular packet means the transmitter stopped and
            // numbers slots from 0 again, so the old window is closed first.
            if (last_arrival_ns_ >= 0 && mono_ns - last_arrival_ns_ > stream_gap_ns && have_stream_)
                restart_stream();
            last_arrival_ns_ = mono_ns;
        } else {
            ++st.resent;
        }
        // A random number is drawn only while dropping is on and before drop_until_ns_, so the
        // sequence of draws follows the order of arrivals.
        const bool drop =
            opt_.drop > 0 && mono_ns < drop_until_ns_ && uniform_(random_) < opt_.drop;
        if (opcode == audio_stream::opcode) {
            // Placed before the drop decision: a dropped regular packet still opens its position
            // as a hole, which the next request asks for.
            const std::int64_t position = place(slot);
            pace(stamp_ns, position, rate);
            if (drop) {
                ++st.dropped;
                ++st.dropped_stream;
                return;
            }
            // A position already written out, maybe as silence.
            slot_entry *e = entry(position);
            if (!e) {
                ++st.late;
                return;
            }
            if (e->present) {
                ++st.duplicates;
                return;
            }
            e->present = true;
            std::copy_n(pcm.begin(), audio_pcm_size, e->pcm.begin());
            tones.note(mono_ns, position, pcm, rate);
        } else {
            if (drop) {
                ++st.dropped;
                return;
            }
            // Resends never call place, so they cannot open positions or restart the stream.
            slot_entry *e = missing_for(slot);
            if (!e) {
                ++st.late;
                return;
            }
            e->present = true;
            std::copy_n(pcm.begin(), audio_pcm_size, e->pcm.begin());
            tones.note(mono_ns, e->position, pcm, rate);
            ++st.recovered;
        }
        // Reached only after storing a packet; each new packet may complete the oldest positions
        // or push a hole past the window.
        flush(false);
    }

    // The slots still missing, oldest first, at most max_slots of them.
    std::vector<std::uint16_t> missing_slots() const {
        std::vector<std::uint16_t> slots;
        for (const auto &e : window_) {
            if (slots.size() >= opt_.max_slots)
                break;
            if (!e.present) {
                // The inverse of place: a hole behind highest_ by d has slot highest_slot_ - d mod
                // 256, e.g. highest 300 with slot 44 and a hole at 290 give slot 34.
                const auto behind = static_cast<std::uint8_t>((highest_ - e.position) & 255);
                slots.push_back(static_cast<std::uint8_t>(highest_slot_ - behind));
            }
        }
        return slots;
    }
};

// Nearest rank by rounding p * (n - 1): with 1001 values p = 0.99 picks k = 990. The vector is
// taken by value, so nth_element reorders a copy. Result in whole microseconds, -1 when empty.
std::int64_t percentile_us(std::vector<std::int64_t> values, double p) {
    if (values.empty())
        return -1;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k] / 1000;
}

bool write_report(const std::string &path, const room &r, const options &o) {
    const stats &s = r.st;
    // "-" writes to standard output, which is left open at the end.
    std::FILE *f = path == "-" ? stdout : std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    double packet_rate = 0;
    double nominal = 0;
    double ppm = 0;
    // The packet rate is first span packets over span seconds, e.g. 800 packets over 5 s give 160
    // per second. With at least 100 fitted points and positive moments the inverse of the fitted
    // slope, 1e9 * m2x / cxy, replaces it.
    if (s.pace_rate && s.pace_span_ns > 0 && s.pace_span_packets > 0) {
        packet_rate =
            static_cast<double>(s.pace_span_packets) * 1e9 / static_cast<double>(s.pace_span_ns);
        if (s.fit_n >= 100 && s.fit_m2x > 0 && s.fit_cxy > 0)
            packet_rate = 1e9 * s.fit_m2x / s.fit_cxy;
        // Nominal packets per second are the sample rate over the frames per packet; with nominal
        // 160 and measured 160.016, the error is 0.016 / 160 * 1e6 = 100 ppm.
        nominal = s.pace_rate / static_cast<double>(audio_stream::frames);
        ppm = (packet_rate - nominal) / nominal * 1e6;
    }
    std::string rates;
    for (const auto rate : s.rates)
        rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
    // First packet minus first request in milliseconds, negative if a packet came first, -1 if
    // either never happened.
    const auto latency_ms = s.first_packet_ns >= 0 && s.first_request_ns >= 0
                                ? static_cast<double>(s.first_packet_ns - s.first_request_ns) / 1e6
                                : -1.0;
    // The JSON is written by hand; sample rates are comma-separated in the order they first came.
    std::fprintf(
        f,
        "{\n"
        "  \"packets_received\": %llu,\n  \"stream_packets\": %llu,\n"
        "  \"resent_packets\": %llu,\n  \"dropped_on_purpose\": %llu,\n"
        "  \"dropped_stream\": %llu,\n"
        "  \"recovered\": %llu,\n  \"unrecovered\": %llu,\n  \"duplicates\": %llu,\n"
        "  \"late\": %llu,\n  \"ignored\": %llu,\n  \"restarts\": %llu,\n"
        "  \"requests_sent\": %llu,\n  \"slots_requested\": %llu,\n"
        "  \"request_flagged\": %llu,\n  \"frames_written\": %llu,\n"
        "  \"first_request_ns\": %lld,\n  \"last_request_ns\": %lld,\n"
        "  \"first_packet_ns\": %lld,\n  \"last_packet_ns\": %lld,\n"
        "  \"first_sound_ns\": %lld,\n"
        "  \"latency_ms\": %.3f,\n  \"packet_before_request\": %s,\n"
        "  \"sample_rates\": [%s],\n  \"packet_rate\": %.6f,\n  \"nominal_rate\": %.6f,\n"
        "  \"rate_error_ppm\": %.1f,\n  \"pacing_seconds\": %.3f,\n"
        "  \"jitter_us\": {\"p50\": %lld, \"p99\": %lld, \"p99_9\": %lld, \"count\": %zu},\n"
        "  \"drop\": %.4f,\n  \"seed\": %u,\n  \"swap\": %s\n}\n",
        static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.stream),
        static_cast<unsigned long long>(s.resent), static_cast<unsigned long long>(s.dropped),
        static_cast<unsigned long long>(s.dropped_stream),
        static_cast<unsigned long long>(s.recovered),
        static_cast<unsigned long long>(s.unrecovered),
        static_cast<unsigned long long>(s.duplicates), static_cast<unsigned long long>(s.late),
        static_cast<unsigned long long>(s.ignored), static_cast<unsigned long long>(s.restarts),
        static_cast<unsigned long long>(s.requests),
        static_cast<unsigned long long>(s.slots_requested),
        static_cast<unsigned long long>(s.flagged),
        static_cast<unsigned long long>(s.frames_written),
        static_cast<long long>(s.first_request_ns), static_cast<long long>(s.last_request_ns),
        static_cast<long long>(s.first_packet_ns), static_cast<long long>(s.last_packet_ns),
        static_cast<long long>(s.first_sound_ns), latency_ms,
        s.packet_before_request ? "true" : "false", rates.c_str(), packet_rate, nominal, ppm,
        static_cast<double>(s.pace_span_ns) / 1e9,
        static_cast<long long>(percentile_us(s.jitter_ns, 0.5)),
        static_cast<long long>(percentile_us(s.jitter_ns, 0.99)),
        static_cast<long long>(percentile_us(s.jitter_ns, 0.999)), s.jitter_ns.size(), o.drop,
        o.seed, o.swap ? "true" : "false");
    if (f != stdout)
        std::fclose(f);
    return true;
}

// Reads every queued datagram of one socket.
void drain(int fd, room &r) {
    // Reused for every datagram; the control buffer holds one timestamp message.
    std::array<std::uint8_t, 2048> buffer{};
    std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    while (true) {
        iovec io{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // The socket is non-blocking, so this ends on an empty queue (EAGAIN) or any other error.
        const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
        if (n < 0)
            return;
        const std::int64_t mono = now_ns(CLOCK_MONOTONIC);
        const std::int64_t real = now_ns(CLOCK_REALTIME);
        // Without a kernel stamp the arrival falls back to the realtime clock now.
        std::int64_t stamp = real;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                stamp = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
            }
        }
        // The arrival on the monotonic clock: now, less the time since the
        // kernel stamped the datagram.
        const std::int64_t since = std::clamp<std::int64_t>(real - stamp, 0, 1'000'000'000);
        const std::size_t size = std::min(static_cast<std::size_t>(n), buffer.size());
        // receive copies what it keeps, so the buffer can be reused for the next datagram.
        r.receive(tb_bytes(buffer.data(), size), mono - since, stamp);
    }
}

// Asks the server for the stream: the request names the own address for resends and the oldest
// missing slots. The header is copied from base with its length set to the encoded size, then
// written onto the start of the packet. Stats change only when the whole datagram was sent.
bool send_request(int fd, const sockaddr_in &server, const tb_packet_header &base, in_addr reply,
                  room &r) {
    const std::vector<std::uint16_t> slots = r.missing_slots();
    audio_request request;
    request.address = ntohl(reply.s_addr);
    request.slot_count = std::min(slots.size(), audio_request::max_slots);
    std::copy_n(slots.begin(), request.slot_count, request.slots.begin());
    std::array<std::uint8_t, tb_packet_max_size> packet{};
    const std::size_t size = request.encode(packet);
    tb_packet_header header = base;
    header.length = static_cast<std::uint16_t>(size);
    header.encode(packet);
    const auto sent = sendto(fd, packet.data(), size, 0,
                             reinterpret_cast<const sockaddr *>(&server), sizeof server);
    if (sent != static_cast<ssize_t>(size))
        return false;
    const std::int64_t now = now_ns(CLOCK_MONOTONIC);
    if (r.st.first_request_ns < 0)
        r.st.first_request_ns = now;
    r.st.last_request_ns = now;
    ++r.st.requests;
    // missing_slots already stops at --max-slots, which parsing caps at audio_request::max_slots,
    // so this equals the slot count sent.
    r.st.slots_requested += slots.size();
    return true;
}

} // namespace

// Exit status: 2 for bad arguments, 3 outside the virtual LAN, 1 for socket, join or file
// failures, 0 otherwise.
int main(int argc, char **argv) {
    options o;
    if (!parse_options(argc, argv, o))
        return 2;
    const auto own = vlan_address(o.address);
    if (!own) {
        std::fprintf(stderr,
                     "tamber_room: not in a namespace of the virtual LAN (no %s with a "
                     "10.213.x address%s, or other interfaces); refusing to send\n",
                     vlan_interface.data(), o.address.empty() ? "" : " matching --address");
        return 3;
    }
    in_addr group{};
    in_addr server_ip{};
    if (inet_pton(AF_INET, o.group.c_str(), &group) != 1 || (ntohl(group.s_addr) >> 28) != 0xE) {
        std::fprintf(stderr, "tamber_room: bad group %s\n", o.group.c_str());
        return 2;
    }
    if (inet_pton(AF_INET, o.server.c_str(), &server_ip) != 1 || !in_vlan_range(server_ip)) {
        std::fprintf(stderr, "tamber_room: the server must be a 10.213.x address\n");
        return 2;
    }

    // One socket for the group (bound to the group: no other group's
    // traffic), one for resends to the own address; several rooms on
    // different addresses of one namespace can run side by side.
    tb_unique_fd group_fd = udp_socket(group, o.port);
    // The unicast socket receives resends and sends the requests.
    tb_unique_fd unicast_fd = udp_socket(*own, o.port);
    if (!group_fd.valid() || !unicast_fd.valid()) {
        std::fprintf(stderr, "tamber_room: cannot bind port %u: %s\n", o.port,
                     std::strerror(errno));
        return 1;
    }
    // Joins the group on the interface that carries the own address.
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface = *own;
    if (setsockopt(group_fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
        0) {
        std::fprintf(stderr, "tamber_room: cannot join %s: %s\n", o.group.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // A TTL of 1 keeps any multicast sent from the unicast socket on the local link.
    const int ttl = 1;
    setsockopt(unicast_fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

    room r(o);
    if (!o.wav.empty() && !r.wav.open(o.wav)) {
        std::fprintf(stderr, "tamber_room: cannot write %s\n", o.wav.c_str());
        return 1;
    }
    // With SIGPIPE ignored a player that exits makes the write fail instead of killing the room;
    // output then drops the pipe.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (!o.pipe.empty()) {
        r.player.reset(popen(o.pipe.c_str(), "w"));
        if (!r.player)
            std::fprintf(stderr, "tamber_room: cannot start %s\n", o.pipe.c_str());
    }

    // The room's request header: addressed to the service, its source id built from tbveth0's
    // hardware address and the room class, and a random nonce for each run.
    std::random_device seed_source;
    tb_packet_header base;
    base.destination = *o.service;
    const auto mac = interface_mac(unicast_fd.get()).value_or(std::array<std::uint8_t, 6>{});
    base.source = tb_id_make_id(mac, tb_class_room, 0);
    base.nonce = seed_source();
    base.sequence = 0; // audio packets are exempt from the duplicate check
    base.opcode = audio_request::opcode;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(o.port);
    server.sin_addr = server_ip;

    // Tone windows and the end time both count from here.
    const std::int64_t start = now_ns(CLOCK_MONOTONIC);
    if (!o.tones.empty() && !r.tones.open(o.tones, o.tone_window, start)) {
        std::fprintf(stderr, "tamber_room: cannot write %s\n", o.tones.c_str());
        return 1;
    }
    const auto end = start + static_cast<std::int64_t>(o.duration * 1e9);
    r.drop_until_ns_ = end - drop_grace_ns;
    // The first request waits --listen-first seconds.
    std::int64_t next_request = start + static_cast<std::int64_t>(o.listen_first * 1e9);
    std::int64_t stop_asking = -1;
    std::array<pollfd, 2> fds{pollfd{group_fd.get(), POLLIN, 0},
                              pollfd{unicast_fd.get(), POLLIN, 0}};
    while (!stop_requested) {
        std::int64_t now = now_ns(CLOCK_MONOTONIC);
        if (now >= end)
            break;
        // The stop time is fixed at the first request pass, counted from the first request sent.
        const bool asking = stop_asking < 0 || now < stop_asking;
        if (asking && now >= next_request) {
            if (!send_request(unicast_fd.get(), server, base, *own, r))
                std::fprintf(stderr, "tamber_room: request not sent: %s\n", std::strerror(errno));
            if (stop_asking < 0 && o.stop_requests_after >= 0)
                stop_asking =
                    r.st.first_request_ns + static_cast<std::int64_t>(o.stop_requests_after * 1e9);
            // If the loop fell more than a period behind, the next request goes a full period from
            // now instead of a burst: next 1.10 s with now 1.35 s becomes 1.45 s.
            next_request += request_period_ns;
            if (next_request <= now)
                next_request = now + request_period_ns;
        }
        now = now_ns(CLOCK_MONOTONIC);
        std::int64_t wake = std::min(end, asking ? next_request : end);
        // Rounded up to whole milliseconds (2.3 ms waits 3 ms) and capped at 1 s, so the stop flag
        // and the end time are checked at least once a second.
        const int timeout_ms =
            static_cast<int>(std::clamp<std::int64_t>((wake - now + 999'999) / 1'000'000, 0, 1000));
        // A signal interrupts poll with EINTR; the loop goes on and sees stop_requested at the
        // top.
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR)
            break;
        // Both sockets are drained after every poll, whichever one woke it.
        drain(group_fd.get(), r);
        drain(unicast_fd.get(), r);
    }
    // The remaining holes go out as silence before the WAV file closes, so its header sizes
    // include them; resetting the player then waits for it to exit.
    r.flush(true);
    r.wav.close();
    r.tones.close();
    r.player.reset();
    // The report is written after all outputs are closed, so frames_written is final.
    if (!o.report.empty() && !write_report(o.report, r, o)) {
        std::fprintf(stderr, "tamber_room: cannot write %s\n", o.report.c_str());
        return 1;
    }
    // A one-line summary goes to stderr whether or not a report was asked for.
    std::fprintf(stderr,
                 "tamber_room: %llu packets (%llu resent), %llu dropped on purpose, %llu "
                 "recovered, %llu unrecovered\n",
                 static_cast<unsigned long long>(r.st.received),
                 static_cast<unsigned long long>(r.st.resent),
                 static_cast<unsigned long long>(r.st.dropped),
                 static_cast<unsigned long long>(r.st.recovered),
                 static_cast<unsigned long long>(r.st.unrecovered));
    return 0;
}
