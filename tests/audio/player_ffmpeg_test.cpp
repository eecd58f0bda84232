// The decoder pipeline on media files made at test time by the ffmpeg tool,
// compared with the tool's own decode of the same files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/player_ffmpeg.hpp"
#include "audio/player_ffmpeg_components.hpp"
#include "core/tb_fd.hpp"
#include "core/tb_wire.hpp"
#include "player_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tb_test::callback_log;
using tb_test::deliver_until;
using tb_test::make_track;
using tb_test::producer_thread;

const tb_id source_id = tb_id_sscan("S0200000000012");

using pcm = std::vector<std::int16_t>;

// The files of one test run, removed when the run ends.
struct media_directory {
    fs::path path = fs::temp_directory_path() / ("tamber-media-" + std::to_string(getpid()));
    media_directory() { fs::create_directories(path); }
    ~media_directory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

fs::path media_dir() {
    static const media_directory dir;
    return dir.path;
}

bool have_ffmpeg_tool() {
    static const bool present = std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0;
    return present;
}

// Makes a file once per run with the ffmpeg tool; the arguments come before
// the output name.
std::string media(const std::string &name, const std::string &arguments) {
    const fs::path path = media_dir() / name;
    if (!fs::exists(path)) {
        const std::string command = "ffmpeg -hide_banner -loglevel error -y " + arguments + " '" +
                                    path.string() + "' </dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    return path.string();
}

std::string two_tones(int rate, double seconds) {
    const std::string d = std::to_string(seconds);
    const std::string r = std::to_string(rate);
    return "-f lavfi -i sine=frequency=440:sample_rate=" + r + ":duration=" + d +
           " -f lavfi -i sine=frequency=1000:sample_rate=" + r + ":duration=" + d +
           " -filter_complex [0:a][1:a]join=inputs=2:channel_layout=stereo[a] -map [a]";
}

// The tool's decode: 16-bit stereo at rate, left channel first.
pcm tool_decode(const std::string &file, std::uint32_t rate, const std::string &extra = {}) {
    const std::string command = "ffmpeg -hide_banner -loglevel error " + extra + " -i '" + file +
                                "' -f s16le -ac 2 -ar " + std::to_string(rate) + " -";
    pcm samples;
    std::FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return samples;
    std::array<std::int16_t, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 2, chunk.size(), pipe)) > 0)
        samples.insert(samples.end(), chunk.begin(),
                       chunk.begin() + static_cast<std::ptrdiff_t>(n));
    pclose(pipe);
    return samples;
}

pcm swap_channels(const pcm &samples) {
    pcm out(samples.size());
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        out[i] = samples[i + 1];
        out[i + 1] = samples[i];
    }
    return out;
}

int zero_crossings(const pcm &samples, std::size_t channel) {
    int crossings = 0;
    for (std::size_t i = channel + 2; i < samples.size(); i += 2)
        if ((samples[i - 2] < 0) != (samples[i] < 0))
            ++crossings;
    return crossings;
}

// Decodes a file through the pipeline as the player's producer, popping
// the FIFO as fast as it fills (the player is paused, so its output thread
// leaves the FIFO alone). Returns the PCM and what the decoder reported.
struct decode_run {
    pcm samples;
    int result = 0;
    std::uint32_t rate = 0;
    std::vector<unsigned> reasons;
    std::string decoder_status;
    std::string info;
};

decode_run decode_file(const std::string &url,
                       const std::function<void(player &, std::size_t frames)> &on_pcm = {},
                       bool normalize = false) {
    decode_run run;
    player p;
    player_init(p, nullptr, source_id);
    player_set_normalize_audio(p, normalize);
    callback_log log;
    producer_thread decoder;
    player_play(p, make_track("file"), callback_log::proc, &log, decoder.id());
    player_pause(p);
    auto done = decoder.post([&] { return player_ffmpeg_play(p, url); });
    std::array<std::uint8_t, 16384> chunk{};
    std::vector<std::uint8_t> bytes;
    while (true) {
        std::size_t n = 0;
        {
            tb_test::unlocked unlock;
            n = fifo_pop(p.fifo, chunk);
            if (n == 0 && done.wait_for(1ms) == std::future_status::ready &&
                fifo_count(p.fifo) == 0)
                break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        player_deliver(p);
        if (on_pcm)
            on_pcm(p, bytes.size() / 4);
    }
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        run.samples.push_back(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8));
    run.result = done.get();
    player_deliver(p);
    run.rate = p.samplerate.load();
    run.reasons = log.reasons();
    run.decoder_status = std::string(tb_text(p.decoder_status));
    run.info = std::string(tb_text(p.track.info));
    return run;
}

struct compare_result {
    std::size_t compared = 0;
    int max_difference = 0;
};

compare_result compare(const pcm &ours, const pcm &reference) {
    compare_result r;
    r.compared = std::min(ours.size(), reference.size());
    for (std::size_t i = 0; i < r.compared; ++i)
        r.max_difference = std::max(r.max_difference, std::abs(ours[i] - reference[i]));
    return r;
}

class PlayerFfmpegTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_ffmpeg_tool())
            GTEST_SKIP() << "the ffmpeg tool is not installed";
    }
};

struct rate_case {
    const char *name;
    std::string arguments;
    std::uint32_t output_rate;
    std::string_view status; // the decoder status
};

// Every file plays at its output rate, right channel first, and matches the
// ffmpeg tool's decode at that rate (channels swapped back) sample for
// sample: the tool converts and resamples with the same library and the
// same defaults, and the resampler's tail is flushed at the end of a file.
TEST_F(PlayerFfmpegTest, DecodesAtTheOutputRateRightChannelFirst) {
    const rate_case cases[] = {
        {"tones_44100.wav", two_tones(44100, 1) + " -c:a pcm_s16le", 44100,
         "PCM signed 16-bit little-endian, 1411 kb/s, 44100 Hz, stereo (16 bit)"},
        {"tones_44100.mp3", two_tones(44100, 1) + " -c:a libmp3lame -b:a 128k", 44100,
         "MP3 (MPEG audio layer 3), 128 kb/s, 44100 Hz, stereo (32 bit)"},
        {"tones_96000.flac", two_tones(96000, 1) + " -c:a flac -sample_fmt s16", 48000, {}},
        {"tones_11025.mp3", two_tones(11025, 1) + " -c:a libmp3lame -b:a 32k", 44100,
         "MP3 (MPEG audio layer 3), 32 kb/s, 11025 Hz, stereo (32 bit)"},
        {"tones_8000.wav", two_tones(8000, 1) + " -c:a pcm_s16le", 32000,
         "PCM signed 16-bit little-endian, 256 kb/s, 8000 Hz, stereo (16 bit)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = media(c.name, c.arguments);
        const decode_run run = decode_file(file);
        EXPECT_EQ(run.result, player_ffmpeg_done);
        EXPECT_EQ(run.rate, c.output_rate);
        EXPECT_EQ(run.reasons, std::vector<unsigned>{player_reason_end_of_track});
        if (c.status.empty()) {
            EXPECT_NE(run.decoder_status.find("stereo"), std::string::npos) << run.decoder_status;
        } else {
            EXPECT_EQ(run.decoder_status, c.status);
        }

        const pcm reference = swap_channels(tool_decode(file, c.output_rate));
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(run.samples.size(), reference.size());
        const compare_result r = compare(run.samples, reference);
        EXPECT_EQ(r.max_difference, 0) << "over " << r.compared << " samples";
        // Channel 0 carries the right channel's 1000 Hz tone, channel 1 the
        // left channel's 440 Hz (about 2000 and 880 zero crossings a second).
        const double seconds = static_cast<double>(run.samples.size()) / 2 / c.output_rate;
        EXPECT_NEAR(zero_crossings(run.samples, 0) / seconds, 2000, 40);
        EXPECT_NEAR(zero_crossings(run.samples, 1) / seconds, 880, 40);
    }
}

// With normalisation the filter graph resamples, swaps the channels and
// applies the track's gain (none here): sample for sample the same audio.
TEST_F(PlayerFfmpegTest, NormalisedPlaybackGoesThroughTheFilterGraph) {
    const std::pair<const char *, std::uint32_t> cases[] = {
        {"tones_44100.wav", 44100},
        {"tones_96000.flac", 48000},
    };
    for (const auto &[name, rate] : cases) {
        SCOPED_TRACE(name);
        const std::string file =
            rate == 44100 ? media(name, two_tones(44100, 1) + " -c:a pcm_s16le")
                          : media(name, two_tones(96000, 1) + " -c:a flac -sample_fmt s16");
        testing::internal::CaptureStdout();
        const decode_run run = decode_file(file, {}, true);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Unable to init filter graph"), std::string::npos) << out;
        EXPECT_EQ(run.rate, rate);
        const pcm reference = swap_channels(tool_decode(file, rate));
        const compare_result r = compare(run.samples, reference);
        EXPECT_EQ(run.samples.size(), reference.size());
        EXPECT_EQ(r.max_difference, 0);
        const double seconds = static_cast<double>(run.samples.size()) / 2 / rate;
        EXPECT_NEAR(zero_crossings(run.samples, 0) / seconds, 2000, 40);
    }
}

TEST_F(PlayerFfmpegTest, MonoPlaysAsTwoEqualSamples) {
    const std::string file = media("mono_8000.wav", "-f lavfi -i sine=frequency=300:sample_rate="
                                                    "8000:duration=1 -c:a pcm_s16le");
    const decode_run run = decode_file(file);
    EXPECT_EQ(run.rate, 32000u);
    ASSERT_GT(run.samples.size(), 60000u);
    std::size_t unequal = 0;
    for (std::size_t i = 0; i + 1 < run.samples.size(); i += 2)
        unequal += run.samples[i] != run.samples[i + 1];
    EXPECT_EQ(unequal, 0u);
    EXPECT_GT(*std::max_element(run.samples.begin(), run.samples.end()), 1000);
    const compare_result r = compare(run.samples, tool_decode(file, 32000));
    EXPECT_EQ(r.max_difference, 0);
}

// A FLAC frame of 65535 samples at 8000 Hz is more than a megabyte at
// 32000 Hz stereo, more than the FIFO holds: it goes in pieces instead of
// waiting forever for room.
TEST_F(PlayerFfmpegTest, AFrameLargerThanTheFifoIsPushedInPieces) {
    const std::string file =
        media("big_frames.flac", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=10 "
                                 "-c:a flac -frame_size 65535");
    const decode_run run = decode_file(file);
    EXPECT_EQ(run.result, player_ffmpeg_done);
    EXPECT_EQ(run.samples.size(), tool_decode(file, 32000).size());
}

// Seeking to 90 s of a 120 s file drops what is queued and goes on from
// there: what follows the seek matches the tool's decode around 90 s.
TEST_F(PlayerFfmpegTest, SeekFlushesAndContinuesFromThePosition) {
    const std::string file =
        media("noise_120s.wav", "-f lavfi -i anoisesrc=sample_rate=44100:seed=7:duration=120 "
                                "-c:a pcm_s16le");
    bool asked = false;
    std::size_t frames_at_seek = 0;
    const decode_run run = decode_file(file, [&](player &p, std::size_t frames) {
        if (!asked && p.time_total >= 1) {
            EXPECT_EQ(p.time_total, 120u);
            player_seek(p, 90);
            asked = true;
            frames_at_seek = frames;
        }
    });
    ASSERT_TRUE(asked);
    const std::size_t after_seek = run.samples.size() / 2 - frames_at_seek;
    EXPECT_LT(after_seek, 35u * 44100) << "about 30 s follow the seek, not 120";
    EXPECT_GT(after_seek, 29u * 44100);
    // The last 30 s of the file are the last samples played.
    const pcm tail = swap_channels(tool_decode(file, 44100, "-ss 90"));
    ASSERT_GT(tail.size(), 44100u);
    const pcm ending(run.samples.end() - 2 * 44100, run.samples.end());
    EXPECT_TRUE(std::equal(ending.begin(), ending.end(), tail.end() - 2 * 44100));
}

// The decoder of a replaced track, blocked on a full FIFO, gives up and lets
// the next track's decoder run.
TEST_F(PlayerFfmpegTest, AReplacedDecoderStopsAndTheNextTrackPlays) {
    const std::string long_file =
        media("long_44100.mp3", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=60 "
                                "-c:a libmp3lame -b:a 64k");
    const std::string short_file =
        media("tones_44100.wav", two_tones(44100, 1) + " -c:a pcm_s16le");
    player p;
    player_init(p, nullptr, source_id);
    callback_log log;
    player_play(p, make_track("long", long_file), callback_log::proc, &log);
    player_pause(p);
    ASSERT_TRUE(deliver_until(p, [&] { return fifo_space(p.fifo) < 8192; }))
        << "the first decoder fills the FIFO and waits";
    player_play(p, make_track("short", short_file), callback_log::proc, &log);
    ASSERT_TRUE(deliver_until(
        p, [&] { return !log.calls.empty(); }, 10s));
    EXPECT_EQ(log.reasons(), std::vector<unsigned>{player_reason_end_of_track})
        << "only the second track reports its end";
    EXPECT_EQ(tb_text(p.status_track.name), "short");
    EXPECT_GT(fifo_count(p.fifo), 0u) << "the ended track's audio is left to the output";
}

TEST_F(PlayerFfmpegTest, OpenFailuresReportWithoutReconnecting) {
    const std::string not_audio = (media_dir() / "not_audio.txt").string();
    std::FILE *f = std::fopen(not_audio.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is no media file at all\n", f);
    std::fclose(f);
    const std::pair<std::string, unsigned> cases[] = {
        {(media_dir() / "missing.mp3").string(), player_reason_open_error},
        {not_audio, player_reason_open_error},
    };
    for (const auto &[url, reason] : cases) {
        const decode_run run = decode_file(url);
        EXPECT_EQ(run.result, player_ffmpeg_failed) << url;
        EXPECT_EQ(run.reasons, std::vector<unsigned>{reason}) << url;
    }
    const decode_run empty = decode_file("");
    EXPECT_EQ(empty.result, player_ffmpeg_failed);
    EXPECT_TRUE(empty.reasons.empty());
}

// --- A loopback server that accepts and then stalls ---

class stalling_server {
  public:
    // Sends prefix, then later after `delay`, then nothing.
    explicit stalling_server(std::string prefix, std::string later = {},
                             std::chrono::milliseconds delay = {})
        : prefix_(std::move(prefix)), later_(std::move(later)), delay_(delay) {
        listener_.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_.get(), 16);
        socklen_t size = sizeof address;
        getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~stalling_server() {
        stop_ = true;
        shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }
    int connections() const { return connections_.load(); }

  private:
    void serve() {
        std::vector<tb_unique_fd> clients;
        while (!stop_) {
            tb_unique_fd client(accept(listener_.get(), nullptr, nullptr));
            if (!client.valid())
                break;
            ++connections_;
            std::array<char, 2048> request{};
            (void)!read(client.get(), request.data(), request.size());
            (void)!write(client.get(), prefix_.data(), prefix_.size());
            if (!later_.empty()) {
                std::this_thread::sleep_for(delay_);
                (void)!write(client.get(), later_.data(), later_.size());
            }
            clients.push_back(std::move(client)); // held open, silent
        }
    }

    std::string prefix_;
    std::string later_;
    std::chrono::milliseconds delay_;
    tb_unique_fd listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

class PlayerFfmpegTimeoutTest : public PlayerFfmpegTest {
  protected:
    void SetUp() override {
        PlayerFfmpegTest::SetUp();
        saved_ = player_ffmpeg_configuration();
        player_ffmpeg_configure({.io_timeout_ms = 300, .attempts = 3});
    }
    void TearDown() override { player_ffmpeg_configure(saved_); }
    player_ffmpeg_settings saved_;
};

// A server that accepts and never answers: each open times out and is
// worth another attempt, up to the limit of consecutive attempts.
TEST_F(PlayerFfmpegTimeoutTest, AStalledOpenTimesOutAndReconnects) {
    stalling_server server("");
    testing::internal::CaptureStdout();
    const decode_run run = decode_file(server.url());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.result, player_ffmpeg_reconnect);
    EXPECT_EQ(server.connections(), 3);
    EXPECT_NE(out.find("player_ffmpeg: IO timeout error.\n"), std::string::npos);
    EXPECT_NE(out.find("player_ffmpeg: Trying to reconnect ... 3.\n"), std::string::npos);
    EXPECT_EQ(run.reasons, std::vector<unsigned>(3, player_reason_open_error)) << "one per attempt";
}

// A stream that stops sending while it plays ends the track after the
// timeout, dropping what is queued.
TEST_F(PlayerFfmpegTimeoutTest, AStreamThatStallsWhilePlayingEndsTheTrack) {
    const std::string file =
        media("stream.mp3", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=20 "
                            "-c:a libmp3lame -b:a 128k");
    std::FILE *f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string body(64 * 1024, '\0');
    body.resize(std::fread(body.data(), 1, body.size(), f));
    std::fclose(f);
    stalling_server server("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + body);
    const decode_run run = decode_file(server.url());
    EXPECT_EQ(run.result, player_ffmpeg_done);
    EXPECT_EQ(run.reasons, std::vector<unsigned>{player_reason_end_of_track});
    EXPECT_EQ(server.connections(), 1);
    EXPECT_GT(run.samples.size(), 44100u) << "what arrived before the stall was played";
}

// Serves `serve` connections with `response`, each closed in order after
// it, then stops listening: the next connection is refused.
class closing_server {
  public:
    closing_server(std::string response, int count)
        : response_(std::move(response)), serve_(count) {
        listener_.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_.get(), 16);
        socklen_t size = sizeof address;
        getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~closing_server() {
        shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live"; }
    int connections() const { return connections_.load(); }

  private:
    void serve() {
        while (connections_ < serve_) {
            tb_unique_fd client(accept(listener_.get(), nullptr, nullptr));
            if (!client.valid())
                break;
            ++connections_;
            std::array<char, 2048> request{};
            (void)!read(client.get(), request.data(), request.size());
            (void)!write(client.get(), response_.data(), response_.size());
            shutdown(client.get(), SHUT_WR);
            while (read(client.get(), request.data(), request.size()) > 0) {
            }
        }
        listener_.reset();
    }

    std::string response_;
    int serve_;
    tb_unique_fd listener_;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A live stream (no length) that the server closes is opened again, its
// audio played on; a refused connection then ends it with an open error.
// A stream with a length that ends is the end of the track.
TEST_F(PlayerFfmpegTimeoutTest, ALiveStreamThatEndsReconnects) {
    const std::string file =
        media("live.mp3", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 "
                          "-c:a libmp3lame -b:a 128k");
    std::FILE *f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string audio(64 * 1024, '\0');
    audio.resize(std::fread(audio.data(), 1, audio.size(), f));
    std::fclose(f);
    const std::string live = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n";
    struct live_case {
        const char *name;
        std::string head;
        int serve;
        int result;
        std::vector<unsigned> reasons;
    };
    const live_case cases[] = {
        {"closed",
         live + "Connection: close\r\n\r\n",
         3,
         player_ffmpeg_failed,
         {player_reason_open_error}},
        {"ended early", live + "\r\n", 3, player_ffmpeg_failed, {player_reason_open_error}},
        {"with a length",
         live + "Content-Length: " + std::to_string(audio.size()) + "\r\n\r\n",
         1,
         player_ffmpeg_done,
         {player_reason_end_of_track}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        closing_server server(c.head + audio, c.serve);
        testing::internal::CaptureStdout();
        const decode_run run = decode_file(server.url());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(run.result, c.result) << out;
        EXPECT_EQ(run.reasons, c.reasons);
        EXPECT_EQ(server.connections(), c.serve);
        // About two seconds of audio per connection (the encoder's delay
        // and a reconnect's cut frame aside).
        EXPECT_GT(run.samples.size(), c.serve * 2 * 44100u * 3 / 2) << out;
    }
}

// An ICY server interleaves metadata blocks with the audio, one every
// icy-metaint bytes: a length byte in units of 16, then the text padded
// with NULs (length 0: unchanged).
std::string icy_stream(const std::string &audio, std::size_t metaint,
                       const std::vector<std::string> &titles) {
    std::string out =
        "ICY 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: " + std::to_string(metaint) +
        "\r\n\r\n";
    std::size_t block = 0;
    for (std::size_t at = 0; at + metaint <= audio.size(); at += metaint, ++block) {
        out += audio.substr(at, metaint);
        std::string text = block < titles.size() ? titles[block] : std::string();
        text.resize((text.size() + 15) / 16 * 16, '\0');
        out += static_cast<char>(text.size() / 16);
        out += text;
    }
    return out;
}

// A Latin-1 stream title reaches the track's info line as UTF-8. Titles
// are polled at most every 100 ms, so the stand-in sends the stream in two
// bursts, the title in the first.
TEST_F(PlayerFfmpegTimeoutTest, IcyTitlesReachTheTrackInfo) {
    const std::string file =
        media("stream.mp3", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=20 "
                            "-c:a libmp3lame -b:a 128k");
    std::FILE *f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string audio(160 * 1024, '\0');
    audio.resize(std::fread(audio.data(), 1, audio.size(), f));
    std::fclose(f);
    const std::string title = "StreamTitle='Caf\xe9 del Mar - Sonn\xe9';StreamUrl='';";
    const std::string stream = icy_stream(audio, 16000, {"StreamTitle='First';", title});
    const std::size_t split = stream.size() / 2;
    stalling_server server(stream.substr(0, split), stream.substr(split), 150ms);
    const decode_run run = decode_file(server.url());
    EXPECT_EQ(run.reasons, std::vector<unsigned>{player_reason_end_of_track});
    EXPECT_EQ(run.info, "Caf\xc3\xa9 del Mar - Sonn\xc3\xa9");
}

// --- Pure parts ---

TEST(PlayerFfmpeg, OutputRates) {
    const std::pair<int, std::uint32_t> cases[] = {
        {96000, 48000}, {88200, 44100}, {192000, 48000}, {22050, 44100}, {16000, 32000},
        {11025, 44100}, {24000, 48000}, {8000, 32000},   {44100, 44100}, {48000, 48000},
        {32000, 32000}, {7999, 44100},  {0, 44100},      {-5, 44100},    {176400, 44100},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(player_ffmpeg_output_rate(in), out) << in;
}

TEST(PlayerFfmpeg, NetworkUrls) {
    const std::pair<std::string_view, bool> cases[] = {
        {"http://10.213.0.2:8000/tamber.mp3", true},
        {"https://radio.example/live", true},
        {"rtmp://host/app", true},
        {"file:///music/a.mp3", false},
        {"/music/a.mp3", false},
        {"music/with://inside.mp3", false},
        {"://nothing", false},
        {"", false},
    };
    for (const auto &[url, network] : cases)
        EXPECT_EQ(player_ffmpeg_is_network(url), network) << url;
}

TEST(PlayerFfmpeg, IcyTitles) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"StreamTitle='Artist - Song';StreamUrl='http://x/';", "Artist - Song"},
        {"StreamTitle='Caf\xe9 del Mar';", "Caf\xc3\xa9 del Mar"}, // Latin-1
        {"StreamTitle='Caf\xc3\xa9';", "Caf\xc3\xa9"},             // already UTF-8
        {"StreamTitle='';", ""},
        {"StreamTitle=';", ";"}, // the prefix's quote does not end the title
        {"StreamTitle='It's';", "It's"},
        {"StreamTitle='no end", "no end"},
        {"StreamUrl='x';StreamTitle='a';", std::nullopt},
        {"streamtitle='a';", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto &[packet, title] : cases)
        EXPECT_EQ(player_ffmpeg_icy_title(packet), title) << packet;
}

// Reconnection: up to the limit of consecutive failures; a read in between
// starts the count again; anything but "reconnect" ends at once.
TEST(PlayerFfmpeg, RetryRule) {
    int calls = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(player_ffmpeg_retry([&](int &) { return ++calls, player_ffmpeg_reconnect; },
                                  [] { return true; }, 10),
              player_ffmpeg_reconnect);
    EXPECT_EQ(calls, 10);

    calls = 0;
    EXPECT_EQ(player_ffmpeg_retry(
                  [&](int &attempts) {
                      if (++calls == 5)
                          attempts = 0; // a packet was read
                      return calls < 20 ? player_ffmpeg_reconnect : player_ffmpeg_done;
                  },
                  [] { return true; }, 10),
              player_ffmpeg_reconnect);
    EXPECT_EQ(calls, 14) << "four, then a read, then ten more";

    calls = 0;
    EXPECT_EQ(player_ffmpeg_retry([&](int &) { return ++calls, player_ffmpeg_failed; },
                                  [] { return true; }, 10),
              player_ffmpeg_failed);
    EXPECT_EQ(calls, 1);

    calls = 0;
    player_ffmpeg_retry([&](int &) { return ++calls, player_ffmpeg_reconnect; },
                        [&] { return calls < 2; }, 10);
    EXPECT_EQ(calls, 2) << "a replaced decoder stops retrying";
    testing::internal::GetCapturedStdout();
}

// Every demuxer, decoder, parser, protocol and filter the pipeline relies
// on is in the linked FFmpeg.
TEST(PlayerFfmpeg, LinkedFfmpegHasEveryComponent) {
    std::string missing;
    for (const auto &c : player_ffmpeg_components_missing())
        missing += std::string(player_ffmpeg_kind_name(c.kind)) + " " + std::string(c.name) + "\n";
    EXPECT_EQ(missing, "");
}

} // namespace
