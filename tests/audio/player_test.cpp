#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/player.hpp"
#include "audio/player_tamber.hpp"
#include "core/tb_task.hpp"
#include "core/tb_wire.hpp"
#include "player_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using tb_test::callback_log;
using tb_test::deliver_until;
using tb_test::fake_transmitter;
using tb_test::make_track;
using tb_test::producer_thread;

const tb_id source_id = tb_id_sscan("S0200000000011");

std::vector<std::uint8_t> frames_pcm(std::size_t frames, std::int16_t first) {
    std::vector<std::uint8_t> pcm(frames * 4);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        const auto v = static_cast<std::uint16_t>(first + static_cast<std::int16_t>(i));
        pcm[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return pcm;
}

// --- Pacing ---

struct pacing_case {
    std::uint32_t rate;
    std::uint64_t periods;
    std::int64_t elapsed_ns;
};

// Periods of 300 frames add up to exactly the audio they carry, however long
// the stream runs (a period rounded to whole microseconds ran 41 ppm slow at
// 44100 Hz, 160 ppm at 48000 Hz).
TEST(PlayerPacing, PeriodsAddUpToExactlyTheAudioTheyCarry) {
    const pacing_case cases[] = {
        {44100, 147, 1'000'000'000},
        {48000, 160, 1'000'000'000},
        {32000, 320, 3'000'000'000},
        {44100, 147ull * 86400, 86400'000'000'000},
        {48000, 160ull * 3600, 3600'000'000'000},
    };
    for (const auto &c : cases) {
        player_pacing pacing;
        player_pacing_start(pacing, 5'000);
        for (std::uint64_t i = 0; i < c.periods; ++i)
            player_pacing_advance(pacing, c.rate);
        EXPECT_EQ(pacing.deadline_ns - 5'000, c.elapsed_ns) << c.rate << " Hz, " << c.periods;
    }
    player_pacing pacing;
    player_pacing_advance(pacing, 44100);
    EXPECT_EQ(pacing.deadline_ns, 6'802'721) << "one period is 300/44100 s, rounded down";
    player_pacing_start(pacing, 0);
    player_pacing_advance(pacing, 0);
    EXPECT_EQ(pacing.deadline_ns, 6'802'721) << "no rate counts as 44100 Hz";
}

// --- Control and delivery ---

class PlayerTest : public ::testing::Test {
  protected:
    void SetUp() override { player_init(p, nullptr, source_id); }

    player p;
    callback_log log;
};

TEST_F(PlayerTest, ATrackWithoutUrlOrFeederIsShownButNothingPlays) {
    player_play(p, make_track("Station"), callback_log::proc, &log);
    EXPECT_EQ(tb_text(p.status_track.name), "Station");
    EXPECT_EQ(tb_text(p.track.name), "Station");
    EXPECT_TRUE(player_is_mine(p, &log));
    EXPECT_FALSE(player_is_mine(p, this));
    EXPECT_EQ(p.decoder_thread.load(), std::thread::id{});
    EXPECT_EQ(p.decoders, 0);
    EXPECT_EQ(player_id(p), source_id);
}

// Reasons and status values posted by a producer reach the source on the
// system thread, under tamber_mutex, at the next delivery, never on the
// producer's own thread.
TEST_F(PlayerTest, ReasonsAndStatusReachTheSourceOnTheSystemThread) {
    producer_thread feeder;
    player_play(p, make_track("Feed"), callback_log::proc, &log, feeder.id());
    feeder.run([&] {
        player_set_track_info(p, "Artist - Song");
        player_set_decoder_status(p, "PCM, 44100 Hz, stereo (16 bit)");
        player_set_status_time(p, 300, 12);
        player_callback(p, player_reason_decoder_error);
    });
    EXPECT_TRUE(log.calls.empty()) << "the producer must not call the source itself";
    EXPECT_EQ(tb_text(p.status_track.info), "") << "nor change status the system thread reads";

    EXPECT_TRUE(player_deliver(p)) << "changed texts ask for a status publication";
    ASSERT_EQ(log.reasons(), std::vector<unsigned>{player_reason_decoder_error});
    EXPECT_EQ(log.calls[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(log.calls[0].locked);
    EXPECT_EQ(tb_text(p.status_track.info), "Artist - Song");
    EXPECT_EQ(tb_text(p.track.info), "Artist - Song");
    EXPECT_EQ(tb_text(p.decoder_status), "PCM, 44100 Hz, stereo (16 bit)");
    EXPECT_EQ(p.time_total, 300u);
    EXPECT_EQ(p.time_position, 12u);
    EXPECT_FALSE(player_deliver(p)) << "nothing new, nothing delivered";
    EXPECT_EQ(log.calls.size(), 1u);
}

// Texts are cut to the field, between characters, never inside one.
TEST_F(PlayerTest, LongTitlesAreCutBetweenCharacters) {
    producer_thread feeder;
    player_play(p, make_track("Radio"), callback_log::proc, &log, feeder.id());
    std::string title;
    for (int i = 0; i < 200; ++i)
        title += "\xc3\xa9"; // é: 2 bytes, so the 256th byte is inside one
    feeder.run([&] { player_set_track_info(p, title); });
    player_deliver(p);
    const std::string_view info = tb_text(p.track.info);
    EXPECT_EQ(info.size(), 254u);
    EXPECT_EQ(info, std::string_view(title).substr(0, 254));
}

// The task delivers for its player on every tick.
TEST_F(PlayerTest, TheTaskDeliversEveryTick) {
    tb_task_init();
    auto *state = tb_task_add_state<player_task_state>(player_task, source_id);
    ASSERT_NE(state, nullptr);
    state->target = &p;
    producer_thread feeder;
    player_play(p, make_track("Feed"), callback_log::proc, &log, feeder.id());
    feeder.run([&] { player_callback(p, player_reason_end_of_track); });
    tb_task_task(0);
    EXPECT_EQ(log.reasons(), std::vector<unsigned>{player_reason_end_of_track});
    state->target = nullptr; // the table outlives this player
    tb_task_init();
}

TEST_F(PlayerTest, AnUnchangedTitleCausesNoStatusUpdate) {
    producer_thread feeder;
    player_play(p, make_track("Radio"), callback_log::proc, &log, feeder.id());
    feeder.run([&] { player_set_track_info(p, "Artist - Song"); });
    EXPECT_TRUE(player_deliver(p));
    feeder.run([&] { player_set_track_info(p, "Artist - Song"); });
    EXPECT_FALSE(player_deliver(p));
    feeder.run([&] { player_set_track_info(p, "Artist - Next"); });
    EXPECT_TRUE(player_deliver(p));
    EXPECT_EQ(tb_text(p.track.info), "Artist - Next");
}

// A producer replaced by a newer track can neither report nor change the
// status: not afterwards, and not with what it posted just before.
TEST_F(PlayerTest, AReplacedProducersLateUpdatesHaveNoEffect) {
    producer_thread old_feeder;
    producer_thread new_feeder;
    player_play(p, make_track("Old"), callback_log::proc, &log, old_feeder.id());
    old_feeder.run([&] {
        player_set_track_info(p, "posted before the switch");
        player_callback(p, player_reason_end_of_track);
    });
    player_play(p, make_track("New"), callback_log::proc, &log, new_feeder.id());
    EXPECT_TRUE(old_feeder.run([&] { return !player_running(p); }));
    EXPECT_TRUE(new_feeder.run([&] { return player_running(p); }));
    old_feeder.run([&] {
        player_set_track_info(p, "late");
        player_set_status_time(p, 999, 5);
        player_callback(p, player_reason_open_error);
    });
    player_deliver(p);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(tb_text(p.status_track.name), "New");
    EXPECT_EQ(tb_text(p.status_track.info), "");
    EXPECT_EQ(p.time_total, 0u);
    player_seek(p, 10);
    EXPECT_FALSE(p.seek_pending.load()) << "the late length must not make the stream seekable";
}

TEST_F(PlayerTest, SeekIsIgnoredOnALiveStreamAndStoredOtherwise) {
    producer_thread feeder;
    player_play(p, make_track("Live"), callback_log::proc, &log, feeder.id());
    player_seek(p, 90);
    EXPECT_FALSE(p.seek_pending.load());
    feeder.run([&] { player_set_status_time(p, 300, 0); });
    player_deliver(p);
    player_seek(p, 90);
    EXPECT_TRUE(p.seek_pending.load());
    EXPECT_EQ(p.seek_position.load(), 90u);
    player_stop(p);
    EXPECT_EQ(p.time_total, 0u);
    EXPECT_EQ(tb_text(p.status_track.name), "");
    EXPECT_EQ(tb_text(p.track.name), "Live") << "the displayed track stays";
}

// A producer blocked on a full FIFO (here: paused, so nothing drains) must
// give up when it is replaced, or it would hold its thread forever.
TEST_F(PlayerTest, APushLargerThanTheFifoGivesUpWhenTheProducerIsReplaced) {
    producer_thread feeder;
    player_pause(p);
    player_play(p, make_track("Feed"), callback_log::proc, &log, feeder.id());
    player_pause(p); // play clears the pause
    const std::vector<std::uint8_t> big(2 * player_fifo_bytes, 1);
    const std::uint64_t full = player_fifo_bytes - player_frame_bytes; // whole frames only
    auto pushed = feeder.post([&] { return player_push(p, big); });
    {
        tb_test::unlocked unlock;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (fifo_count(p.fifo) < full && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(fifo_count(p.fifo), full);
    player_play(p, make_track("Next"), callback_log::proc, &log);
    tb_test::unlocked unlock;
    ASSERT_EQ(pushed.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(pushed.get(), full);
    EXPECT_EQ(fifo_count(p.fifo), 0u) << "the replaced track's audio is dropped";
}

// The final flush of a decoder that was replaced must not drop what the new
// producer has already pushed; while it is still the producer, or nobody
// is, it drops the queued audio.
TEST_F(PlayerTest, AReplacedDecodersFlushKeepsTheNewProducersAudio) {
    producer_thread old_feeder;
    producer_thread new_feeder;
    player_pause(p);
    player_play(p, make_track("Old"), callback_log::proc, &log, old_feeder.id());
    player_pause(p);
    player_play(p, make_track("New"), callback_log::proc, &log, new_feeder.id());
    player_pause(p);
    const auto pcm = frames_pcm(100, 0);
    EXPECT_EQ(new_feeder.run([&] { return player_push(p, pcm); }), pcm.size());
    old_feeder.run([&] { player_flush_unless_replaced(p); });
    EXPECT_EQ(fifo_count(p.fifo), pcm.size());

    new_feeder.run([&] { player_flush_unless_replaced(p); });
    EXPECT_EQ(fifo_count(p.fifo), 0u);
    new_feeder.run([&] { player_push(p, pcm); });
    player_stop(p);
    old_feeder.run([&] { player_flush_unless_replaced(p); });
    EXPECT_EQ(fifo_count(p.fifo), 0u) << "with no producer the flush goes ahead";
}

// A source that starts its next track from the end-of-track report keeps
// the audio the ended track still has queued; a track replaced while it
// plays loses it.
TEST_F(PlayerTest, TheNextTrackFollowsTheQueuedEndOfTheLastOne) {
    producer_thread first;
    producer_thread second;
    player_pause(p);
    player_play(p, make_track("One"), callback_log::proc, &log, first.id());
    player_pause(p);
    const auto pcm = frames_pcm(25000, 0);
    first.run([&] {
        player_push(p, pcm);
        player_callback(p, player_reason_end_of_track);
    });
    log.react = [&](unsigned reason) {
        if (reason == player_reason_end_of_track)
            player_play(p, make_track("Two"), callback_log::proc, &log, second.id());
    };
    player_deliver(p);
    EXPECT_EQ(log.reasons(), std::vector<unsigned>{player_reason_end_of_track});
    // The new play ends the pause, so the output may have taken a packet or
    // two since; a flush would have left nothing.
    EXPECT_GT(fifo_count(p.fifo), pcm.size() - 10 * tb_audio_pcm_size);
    EXPECT_TRUE(second.run([&] { return player_running(p); }));

    player_play(p, make_track("Three"), callback_log::proc, &log);
    EXPECT_EQ(fifo_count(p.fifo), 0u);
}

// --- The output thread against a fake transmitter ---

std::atomic<std::uint32_t> test_clock{1000};
std::uint32_t read_test_clock() {
    return test_clock.load();
}

class PlayerOutputTest : public ::testing::Test {
  protected:
    void SetUp() override { player_init(p, &tx.plug, source_id); }
    void TearDown() override { tb_clock_set_source(nullptr); }

    bool wait_for_packets(std::size_t n) {
        return deliver_until(p, [&] { return tx.packets().size() >= n; });
    }

    fake_transmitter tx; // outlives the player's output thread
    player p;
    callback_log log;
};

// While nothing is wanted and the FIFO is empty the output thread sleeps:
// it asks for no buffer until the stream becomes wanted.
TEST_F(PlayerOutputTest, SleepsWhileIdleAndWakesWhenTheStreamIsWanted) {
    {
        tb_test::unlocked unlock;
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(tx.calls.load(), 0u) << "an idle player must not run its periods";
    player_play(p, make_track("Song"), callback_log::proc, &log);
    tb_audio_plug_set_active(&tx.plug, true);
    ASSERT_TRUE(wait_for_packets(3));
    ASSERT_TRUE(deliver_until(p, [&] { return !log.calls.empty(); }));
    EXPECT_EQ(log.reasons(), std::vector<unsigned>{player_reason_power_on});
    EXPECT_TRUE(log.calls[0].locked);
    EXPECT_EQ(log.calls[0].thread, std::this_thread::get_id());
    const auto packets = tx.packets();
    EXPECT_EQ(tb_msg_audio_stream::decode(packets[0])->samplerate, 44100u);
    EXPECT_EQ(tb_msg_audio_stream::decode(packets[0])->latency, 64u);
    EXPECT_TRUE(std::all_of(packets[0].begin() + tb_audio_pcm_offset, packets[0].end(),
                            [](std::uint8_t b) { return b == 0; }))
        << "an empty FIFO plays silence";

    tb_audio_plug_set_active(&tx.plug, false);
    ASSERT_TRUE(deliver_until(p, [&] { return log.calls.size() == 2; }));
    EXPECT_EQ(log.reasons()[1], player_reason_power_off);
    EXPECT_EQ(tb_text(p.status_track.name), "") << "power off stops the player";
    std::size_t calls = 0;
    {
        tb_test::unlocked unlock;
        std::this_thread::sleep_for(20ms);
        calls = tx.calls.load();
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_EQ(tx.calls.load(), calls) << "idle again once nothing is wanted";
}

// PCM leaves in the order it was pushed, frame layout untouched, 1200 bytes
// per packet; a push into an idle player wakes it.
TEST_F(PlayerOutputTest, PlaysTheFifoInOrderAndAPushWakesIt) {
    producer_thread feeder;
    player_play(p, make_track("Feed"), callback_log::proc, &log, feeder.id());
    tb_audio_plug_set_active(&tx.plug, true);
    ASSERT_TRUE(wait_for_packets(1));
    tx.clear();
    const auto pcm = frames_pcm(3 * tb_audio_frames + 150, 1);
    feeder.run([&] { player_push(p, pcm); });
    ASSERT_TRUE(deliver_until(p, [&] { return fifo_count(p.fifo) == 0; }));
    ASSERT_TRUE(wait_for_packets(tx.packets().size() + 5));
    std::vector<std::uint8_t> played;
    for (const auto &packet : tx.packets())
        played.insert(played.end(), packet.begin() + tb_audio_pcm_offset, packet.end());
    const auto start = std::search(played.begin(), played.end(), pcm.begin(), pcm.begin() + 8);
    ASSERT_NE(start, played.end());
    ASSERT_EQ(static_cast<std::size_t>(start - played.begin()) % tb_audio_pcm_size, 0u)
        << "audio starts at a packet boundary";
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), start));
    EXPECT_TRUE(std::all_of(start + static_cast<std::ptrdiff_t>(pcm.size()),
                            start + static_cast<std::ptrdiff_t>(4 * tb_audio_pcm_size),
                            [](std::uint8_t b) { return b == 0; }))
        << "the rest of the last packet is silence";

    // Not wanted, but audio arrives: the thread wakes and plays it out.
    tb_audio_plug_set_active(&tx.plug, false);
    ASSERT_TRUE(deliver_until(p, [&] { return log.calls.size() == 2; }));
    player_play(p, make_track("Feed"), callback_log::proc, &log, feeder.id());
    const std::size_t calls = tx.calls.load();
    feeder.run([&] { player_push(p, pcm); });
    ASSERT_TRUE(deliver_until(p, [&] { return fifo_count(p.fifo) == 0; }));
    EXPECT_GT(tx.calls.load(), calls);
}

// Paused: silence, and the FIFO keeps its content for the resume.
TEST_F(PlayerOutputTest, PausedPlaysSilenceAndKeepsTheFifo) {
    producer_thread feeder;
    player_play(p, make_track("Feed"), callback_log::proc, &log, feeder.id());
    player_pause(p);
    tb_audio_plug_set_active(&tx.plug, true);
    const auto pcm = frames_pcm(tb_audio_frames, 7);
    feeder.run([&] { player_push(p, pcm); });
    ASSERT_TRUE(wait_for_packets(4));
    EXPECT_EQ(fifo_count(p.fifo), pcm.size());
    for (const auto &packet : tx.packets())
        EXPECT_EQ(packet[tb_audio_pcm_offset + 10], 0);
    player_pause(p);
    ASSERT_TRUE(deliver_until(p, [&] { return fifo_count(p.fifo) == 0; }));
}

// After a rate change the output stays silent for 500 ms (on the
// millisecond clock), then plays at the new rate.
TEST_F(PlayerOutputTest, ARateChangeSwitchesTheRateAfterSilence) {
    tb_clock_set_source(read_test_clock);
    producer_thread feeder;
    player_play(p, make_track("Feed"), callback_log::proc, &log, feeder.id());
    tb_audio_plug_set_active(&tx.plug, true);
    feeder.run([&] { player_prepare(p, 48000); });
    EXPECT_EQ(p.samplerate.load(), 48000u);
    const auto pcm = frames_pcm(tb_audio_frames, 3);
    feeder.run([&] { player_push(p, pcm); });
    tx.clear();
    ASSERT_TRUE(wait_for_packets(5));
    EXPECT_EQ(fifo_count(p.fifo), pcm.size()) << "silent while the rate timer runs";
    EXPECT_EQ(tb_msg_audio_stream::decode(tx.packets().back())->samplerate, 48000u);
    test_clock = 1000 + player_rate_change_silence_ms;
    ASSERT_TRUE(deliver_until(p, [&] { return fifo_count(p.fifo) == 0; }));
}

} // namespace
