// The audio transport and the transmitter over the socket sink, with the
// millisecond clock stepped by hand: the test thread plays both the audio
// thread (tb_audio_task every millisecond) and the output thread (one
// tb_audio_plug call per output period).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/player.hpp"
#include "audio/tb_audio.hpp"
#include "audio/tb_audio_tx.hpp"
#include "net/net_fixture.hpp"
#include "net/tb_msg_audio.hpp"
#include "player_fixture.hpp"

namespace {

using tb_test::lan;
using tb_test::packet_bytes;

// The address the player test gives the core as its own; ResendsGoOnlyToAddressesOfTheLan shows
// that a reply address equal to it gets no resend.
constexpr std::uint32_t own_address = 0x0AD50001;  // 10.213.0.1
// room_a and room_b are reply addresses on the same subnet as own_address; resends to them are
// accepted, which lets tests tell a resend's target apart from the group.
constexpr std::uint32_t room_a = 0x0AD50002;       // 10.213.0.2
constexpr std::uint32_t room_b = 0x0AD50003;       // 10.213.0.3
// By the rule in AudioGroupTest, index 1 gives 240 | 1 = 241 as the second byte, and the last two
// bytes are those of own_address.
constexpr std::uint32_t stream_group = 0xECF10001; // 236.241.0.1: index 1 on 10.213.0.1

// Index 1 is the transmitter the fixture adds. MalformedRequestsAreDropped uses index 2 for
// another service on the same device, which has no proc to read its request.
tb_id source_id(std::uint8_t index = 1) {
    return tb_id_make_id(tb_test::test_device_record().mac, tb_class_source, index);
}

// One datagram that left the audio port, with its header opcode and its decoded stream message.
struct audio_out {
    std::uint32_t address = 0;
    std::uint16_t opcode = 0;
    tb_msg_audio_stream stream;
    packet_bytes bytes; // stream.pcm points into it
};

// Counts the calls of the plug's wake callback. The tests expect one call when the stream becomes
// wanted and one when it stops.
struct wake_count {
    int calls = 0;
    static void proc(void *ctx) { ++static_cast<wake_count *>(ctx)->calls; }
};

class AudioTest : public tb_test::NetFixture {
  protected:
    // The order matters: NetFixture::SetUp runs first, then tb_audio_init empties the proc table,
    // then exactly one transmitter is added. The wake hook goes on that transmitter's plug.
    void SetUp() override {
        NetFixture::SetUp();
        tb_audio_init();
        tx = add_transmitter(source_id());
        tb_audio_plug_set_wake(&tx->plug, wake_count::proc, &woken);
    }

    // Registers tb_audio_tx_task under id and views the returned proc context as the transmitter
    // state.
    static tb_audio_tx_state *add_transmitter(tb_id id) {
        return tb_audio_tx_of(tb_audio_add_proc(tb_audio_tx_task, id));
    }

    // Audio thread: ms ticks of 1 ms.
    static void tick(std::uint32_t ms = 1) {
        // fake_now is advanced before each call, so tb_audio_task sees a new millisecond every
        // time. Tests pair one output period with tick(6).
        for (std::uint32_t i = 0; i < ms; ++i)
            tb_audio_task(++tb_test::fake_now);
    }

    // A receiver's request, handled by the next tick.
    static packet_bytes request_packet(const std::vector<std::uint16_t> &slots,
                                       std::uint32_t reply = room_a, tb_id to = source_id()) {
        // Builds a request from the peer device to `to`, asking for the listed slots with `reply`
        // as the resend address. An empty list sends a count of 0, which only keeps the stream
        // alive; see ACountOfZeroKeepsTheStreamWithoutAResend.
        tb_msg_audio_request msg;
        msg.address = reply;
        msg.slot_count = slots.size();
        std::copy(slots.begin(), slots.end(), msg.slots.begin());
        return tb_test::peer_packet(msg, to, tb_test::peer_device());
    }
    static void request(const std::vector<std::uint16_t> &slots, std::uint32_t reply = room_a,
                        tb_id to = source_id()) {
        // One tick follows, so the request has been read when this returns. Tests that need
        // several datagrams read in the same tick call lan.inject directly instead.
        inject(request_packet(slots, reply, to));
    }
    // Queues the datagram on the audio port's inbox, then ticks once so the audio task reads it.
    static void inject(const packet_bytes &datagram) {
        lan.inject(tb_audio_port, datagram);
        tick();
    }

    // Output thread: one period; the PCM is filled with marker.
    void period(std::uint8_t marker = 0x11, tb_audio_tx_state *which = nullptr) {
        // tb_audio_plug hands out the next slot buffer, as the output thread would, and the marker
        // stands in for the audio written into it. `which` selects a transmitter other than the
        // fixture's.
        const auto pcm = tb_audio_pcm(tb_audio_plug(&(which ? which : tx)->plug));
        std::fill(pcm.begin(), pcm.end(), marker);
    }

    // What left the audio socket since the last call.
    static std::vector<audio_out> sent() {
        // Only datagrams from the audio port's local socket are kept. Others taken in the same
        // call are dropped.
        std::vector<audio_out> out;
        for (auto &datagram : lan.take_sent()) {
            if (datagram.local_port != tb_audio_port)
                continue;
            // Every audio datagram also goes to the audio port on the receiving side.
            EXPECT_EQ(datagram.port, tb_audio_port);
            audio_out packet;
            packet.address = datagram.address;
            packet.bytes = std::move(datagram.bytes);
            packet.opcode = tb_packet{packet.bytes}.opcode();
            // Decoding happens after the bytes have moved into packet, so stream.pcm views the
            // packet's own buffer. A decode fails for any length other than the stream message
            // size.
            const auto stream = tb_msg_audio_stream::decode(packet.bytes);
            EXPECT_TRUE(stream) << "an audio packet is 1248 bytes";
            if (stream)
                packet.stream = *stream;
            out.push_back(std::move(packet));
        }
        return out;
    }

    // Starts the stream: a request, the tick that sees it wanted.
    void start_stream() {
        // request() already ticks once to read the request; the second tick makes the stream
        // wanted.
        request({});
        tick();
        ASSERT_EQ(tx->plug.active.load(), 1);
    }

    tb_audio_tx_state *tx = nullptr;
    wake_count woken;
};

TEST_F(AudioTest, NothingIsSentBeforeARequest) {
    // 20 periods with 6 ms each: the slots are filled, but with no request the plug stays inactive
    // and the producer is never woken.
    for (int i = 0; i < 20; ++i) {
        period();
        tick(6);
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(tx->plug.active.load(), 0);
    EXPECT_EQ(woken.calls, 0);
}

// The request is read in one tick, the next tick makes the stream wanted and
// the next output period sends its first packet: slot 0 to the group, with
// the request flag; the following ones count up without it.
TEST_F(AudioTest, TheFirstRequestStartsTheStreamAtTheNextPeriod) {
    // This slot is handed out before any request. Later packets still start at sequence 0.
    period();
    request({});
    // The tick inside request() has read the request, but the stream is not wanted yet.
    EXPECT_TRUE(sent().empty());
    tick();
    EXPECT_EQ(tx->plug.active.load(), 1);
    // Becoming wanted wakes the producer exactly once.
    EXPECT_EQ(woken.calls, 1);
    EXPECT_TRUE(sent().empty()) << "the stream goes out with the output periods only";

    for (int i = 0; i < 4; ++i)
        period();
    const auto packets = sent();
    ASSERT_EQ(packets.size(), 4u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto &p = packets[i];
        EXPECT_EQ(p.address, stream_group);
        EXPECT_EQ(p.opcode, tb_op_audio_stream);
        // Each packet's stream sequence counts slots, while the header sequence stays 0.
        EXPECT_EQ(p.stream.sequence, i);
        EXPECT_EQ(p.stream.request, i == 0 ? 1 : 0);
        EXPECT_EQ(p.stream.samplerate, 48000u);
        const tb_packet packet{p.bytes};
        EXPECT_EQ(packet.length(), tb_msg_audio_stream::size);
        EXPECT_EQ(packet.destination(), tb_id_broadcast());
        EXPECT_EQ(packet.source(), source_id());
        EXPECT_EQ(packet.nonce(), tb_device_own_nonce());
        EXPECT_EQ(packet.sequence(), 0u);
    }
    // Packets 0 and 1 carry slots handed out before the stream was wanted, which go out silent
    // (see ARestartedStreamSendsNoOldAudio). Packet 2 is the first with the marker.
    EXPECT_TRUE(std::all_of(packets[2].stream.pcm.begin(), packets[2].stream.pcm.end(),
                            [](std::uint8_t b) { return b == 0x11; }))
        << "a slot goes out two periods after it was handed out";
}

// After a burst of requests the flag is in exactly one packet: the first
// one sent, a resend when one is queued, else the next stream packet.
TEST_F(AudioTest, TheRequestFlagIsInExactlyOnePacketAfterABurst) {
    struct flag_case {
        const char *what;
        std::vector<std::uint16_t> slots;
        std::uint16_t flagged_opcode;
    };
    // With no slots, the flag rides on the next stream packet. With slots 3 and 4 queued, it rides
    // on the first resend, which uses the insert opcode.
    const std::vector<flag_case> cases = {
        {"no resend queued", {}, tb_op_audio_stream},
        {"resends queued", {3, 4}, tb_op_audio_insert},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // In the second case the stream is already running, so start_stream only refreshes it.
        start_stream();
        for (int i = 0; i < 10; ++i)
            period();
        (void)sent();
        // All three requests sit in the inbox together and are read in one later tick, one of them
        // with a different reply address.
        lan.inject(tb_audio_port, request_packet(c.slots));
        lan.inject(tb_audio_port, request_packet(c.slots, room_b));
        lan.inject(tb_audio_port, request_packet(c.slots));
        // Ticks and periods interleave, so resends and stream packets both leave within the
        // window.
        for (int i = 0; i < 3; ++i) {
            tick(2);
            period();
        }
        const auto packets = sent();
        ASSERT_GE(packets.size(), 3u);
        int flagged = 0;
        for (const auto &p : packets)
            flagged += p.stream.request;
        EXPECT_EQ(flagged, 1);
        EXPECT_EQ(packets[0].stream.request, 1);
        EXPECT_EQ(packets[0].opcode, c.flagged_opcode);
    }
}

TEST_F(AudioTest, ACountOfZeroKeepsTheStreamWithoutAResend) {
    start_stream();
    // Each round is 160 periods of 6 ms, 960 ms, below the 2400 ms activity window. The six rounds
    // together exceed that window, so only the refreshing empty requests keep the stream wanted.
    for (int second = 0; second < 6; ++second) {
        for (int i = 0; i < 160; ++i) {
            period();
            tick(6);
        }
        request({});
    }
    EXPECT_EQ(tx->plug.active.load(), 1);
    const auto packets = sent();
    // One packet per period, 6 × 160 = 960, and none of them is a resend.
    EXPECT_EQ(packets.size(), 6u * 160u);
    EXPECT_TRUE(std::none_of(packets.begin(), packets.end(),
                             [](const audio_out &p) { return p.opcode == tb_op_audio_insert; }));
}

// A slot asked for by two receivers goes once to the group; asked twice by
// one receiver, once to that receiver. A resend is the slot's packet as
// built, with the insert opcode.
TEST_F(AudioTest, ASlotIsResentOnceToTheRightAddress) {
    struct resend_case {
        const char *what;
        std::uint32_t first, second, expected;
    };
    // Two receivers asking for the same slot get one resend to the group. One receiver asking
    // twice gets one resend to itself.
    const std::vector<resend_case> cases = {
        {"two receivers", room_a, room_b, stream_group},
        {"one receiver twice", room_b, room_b, room_b},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_stream();
        // Markers 0x40 to 0x47 give each slot distinct PCM, so the resend can be compared byte for
        // byte with the packet it repeats.
        for (int i = 0; i < 8; ++i)
            period(static_cast<std::uint8_t>(0x40 + i));
        const auto stream = sent();
        ASSERT_EQ(stream.size(), 8u);
        // Both requests are read in one tick, before the task proc that
        // resends.
        const std::uint16_t slot = stream[5].stream.sequence;
        lan.inject(tb_audio_port, request_packet({slot}, c.first));
        lan.inject(tb_audio_port, request_packet({slot}, c.second));
        // The requests are read in the first of these ticks; the resend leaves in a following one.
        tick(3);
        const auto resent = sent();
        ASSERT_EQ(resent.size(), 1u);
        EXPECT_EQ(resent[0].address, c.expected);
        EXPECT_EQ(resent[0].opcode, tb_op_audio_insert);
        // The expected resend is slot 5's packet as first sent, with the insert opcode and the
        // request flag set. It carries the flag because it is the first packet after the requests.
        packet_bytes expected = stream[5].bytes;
        put_u16be(expected, tb_off_opcode, tb_op_audio_insert);
        put_u8(expected, tb_msg_audio_stream::off_request, 1);
        EXPECT_EQ(resent[0].bytes, expected);
        // Sent through the slot itself, the stream keeps opcode 6.
        for (int i = 0; i < 256; ++i)
            period();
        for (const auto &p : sent())
            EXPECT_EQ(p.opcode, tb_op_audio_stream);
    }
}

// Up to 16 slots wait; more are dropped, slot numbers above 255 ignored,
// and at most 5 resends leave per tick.
TEST_F(AudioTest, TheRequestListHoldsSixteenSlots) {
    start_stream();
    // 30 periods make slots 0 to 29 sent since the start, so a request for them is not treated as
    // asking for audio from before it.
    for (int i = 0; i < 30; ++i)
        period();
    (void)sent();
    std::vector<std::uint16_t> slots;
    for (std::uint16_t s = 0; s < 16; ++s)
        slots.push_back(s);
    // 256 is above 255 and is ignored. 16 is the seventeenth valid slot and is dropped because the
    // list is full.
    slots.push_back(256);
    slots.push_back(16);
    lan.inject(tb_audio_port, request_packet(slots));
    // This tick only reads the request. The five ticks after it send 5 + 5 + 5 + 1 = 16 resends,
    // in the order asked.
    tick();
    std::vector<std::size_t> per_tick;
    std::vector<std::uint16_t> resent;
    for (int i = 0; i < 5; ++i) {
        tick();
        const auto packets = sent();
        per_tick.push_back(packets.size());
        for (const auto &p : packets)
            resent.push_back(p.stream.sequence);
    }
    EXPECT_EQ(per_tick, (std::vector<std::size_t>{5, 5, 5, 1, 0}));
    EXPECT_EQ(resent, std::vector<std::uint16_t>(slots.begin(), slots.begin() + 16));
}

// 2400 ms after the last request: not wanted (the producer is woken), both
// indices 0, nothing more is sent, and queued resends wait.
TEST_F(AudioTest, TheStreamStops2400MsAfterTheLastRequest) {
    start_stream();
    request({});
    // The activity window counts from the tick that read this request.
    const std::uint32_t last_request = tb_test::fake_now;
    for (int i = 0; i < 3; ++i)
        period();
    // Ticks up to one millisecond before the window ends. The fill index is non-zero because the
    // three periods advanced it.
    while (tb_test::fake_now < last_request + tb_audio_tx_activity_ms - 1)
        tick();
    EXPECT_EQ(tx->plug.active.load(), 1);
    EXPECT_NE(tb_audio_tx_fill_index(*tx), 0);
    const int wakes = woken.calls;
    // The tick that ends the window clears the plug's active flag, wakes the producer once and
    // resets both ring indices to 0.
    tick();
    EXPECT_EQ(tx->plug.active.load(), 0);
    EXPECT_EQ(woken.calls, wakes + 1);
    EXPECT_EQ(tb_audio_tx_send_index(*tx), 0);
    EXPECT_EQ(tb_audio_tx_fill_index(*tx), 0);
    (void)sent();
    // Periods go on after the stop, but nothing is sent.
    for (int i = 0; i < 10; ++i) {
        period();
        tick(6);
    }
    EXPECT_TRUE(sent().empty());
}

// When the stream starts again, the slots that hold audio from before the
// start (the last stream's, or what played while nobody listened) go out as
// silence, in the stream and in resends; nothing leaves as a burst.
TEST_F(AudioTest, ARestartedStreamSendsNoOldAudio) {
    start_stream();
    // 300 periods of 6 ms take 1800 ms of 0x77 audio. The tick(tb_audio_tx_activity_ms) after them
    // passes the end of the window, so the stream stops.
    for (int i = 0; i < 300; ++i) {
        period(0x77);
        tick(6);
    }
    tick(tb_audio_tx_activity_ms);
    ASSERT_EQ(tx->plug.active.load(), 0);
    // The output thread plays on while the audio thread sleeps.
    for (int i = 0; i < 100; ++i)
        period(0x66);
    (void)sent();

    // Slot 7 was not sent since the start: no receiver can have missed it.
    request({7});
    // This tick makes the stream wanted again. Packets still leave only with output periods.
    tick();
    EXPECT_TRUE(sent().empty());
    std::vector<std::uint8_t> first_bytes;
    for (int i = 0; i < 5; ++i) {
        period(0x55);
        const auto packets = sent();
        ASSERT_EQ(packets.size(), 1u) << "one packet per period";
        // Sequences restart at 0 because the stop reset the indices.
        EXPECT_EQ(packets[0].stream.sequence, i);
        const auto pcm = packets[0].stream.pcm;
        // Each packet's PCM is uniform: either silence or one marker.
        EXPECT_TRUE(
            std::all_of(pcm.begin(), pcm.end(), [&](std::uint8_t b) { return b == pcm[0]; }));
        first_bytes.push_back(pcm[0]);
        EXPECT_EQ(packets[0].stream.samplerate, 48000u) << "a silent slot has the stream's rate";
        EXPECT_EQ(packets[0].stream.latency, tx->plug.latency);
    }
    // The first two slots were filled before the restart (0x66) and go out as zeros. Slots handed
    // out after the restart carry 0x55.
    EXPECT_EQ(first_bytes, (std::vector<std::uint8_t>{0, 0, 0x55, 0x55, 0x55}));
    // Sent silent, a slot is resent as it was sent.
    request({0, 1});
    tick();
    const auto resent = sent();
    ASSERT_EQ(resent.size(), 2u);
    EXPECT_EQ(resent[0].stream.pcm[0], 0);
    EXPECT_EQ(resent[1].stream.samplerate, 48000u);
}

// Requests are read only as far as the datagram reaches.
TEST_F(AudioTest, MalformedRequestsAreDropped) {
    // Builds a request that carries `slots` slot entries, then overwrites its count field with
    // `count`, so the two can disagree.
    auto with_count = [](std::size_t slots, std::uint16_t count) {
        tb_msg_audio_request msg;
        msg.address = room_a;
        msg.slot_count = slots;
        auto packet = tb_test::peer_packet(msg, source_id(), tb_test::peer_device());
        put_u16be(packet, tb_msg_audio_request::off_count, count);
        return packet;
    };
    struct bad_case {
        const char *what;
        packet_bytes datagram;
    };
    // A zero-slot request is 42 bytes: the codec test's 48 bytes for three slots, less 3 × 2.
    // Dropping one byte and fixing the length field leaves only the shortfall wrong.
    auto short_one = with_count(0, 0);
    short_one.pop_back();
    put_u16be(short_one, tb_off_length, static_cast<std::uint16_t>(short_one.size()));
    auto long_length = with_count(2, 2);
    // The length field claims 2 bytes more than the datagram holds.
    put_u16be(long_length, tb_off_length, static_cast<std::uint16_t>(long_length.size() + 2));
    const std::vector<bad_case> cases = {
        {"41 bytes", short_one},
        {"count beyond the datagram", with_count(2, 3)},
        {"count 65535", with_count(0, 65535)},
        {"length field beyond the datagram", long_length},
        {"another service",
         tb_test::peer_packet(tb_msg_audio_request{}, source_id(2), tb_test::peer_device())},
    };
    // After each bad datagram and 10 more ticks, the transmitter must still be idle and send
    // nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        inject(c.datagram);
        tick(10);
        EXPECT_EQ(tx->plug.active.load(), 0);
        period();
        EXPECT_TRUE(sent().empty());
    }
    // inject ticks once to read the request and the next tick makes the stream wanted, so activity
    // proves the earlier datagrams left no state behind.
    inject(with_count(2, 2));
    tick();
    EXPECT_EQ(tx->plug.active.load(), 1) << "a well-formed request after them works";
}

// Resends go only to an address a device of the LAN may have.
TEST_F(AudioTest, ResendsGoOnlyToAddressesOfTheLan) {
    start_stream();
    for (int i = 0; i < 4; ++i)
        period();
    (void)sent();
    // Neither the device's own address nor any of these other reply addresses yields a resend. The
    // room_b request after them shows that slot 1 itself can still be resent.
    for (const std::uint32_t reply : {0x08080808u, own_address, 0x0AD500FFu, 0u, 0xEF000001u})
        request({1}, reply);
    tick(2);
    EXPECT_TRUE(sent().empty());
    request({1}, room_b);
    tick();
    const auto resent = sent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].address, room_b);
}

// 236.(240 | index).c.d of the hosting device's address.
TEST(AudioGroupTest, TheGroupFollowsTheServiceIndexAndTheDeviceAddress) {
    // No fixture runs here, so the test installs the LAN and initialises the core and audio
    // itself. It removes the LAN at the end.
    tb_test::lan.install();
    const auto mac = tb_test::test_device_record().mac;
    tb_network_config config;
    config.address = 0xC0A80114; // 192.168.1.20
    config.netmask = 0xFFFFFF00;
    tb_core_init(config, tb_test::test_device_record());
    tb_audio_init();
    // Index 3 gives 0xF0 | 3 = 0xF3 as the second byte, and 0x0114 is the low half of
    // 192.168.1.20.
    EXPECT_EQ(tb_audio_multicast_ip_addr(tb_id_make_id(mac, tb_class_source, 3)), 0xECF30114u);
    // 240 | 16 is 240, so index 16 maps to the same group as index 0.
    EXPECT_EQ(tb_audio_multicast_ip_addr(tb_id_make_id(mac, tb_class_source, 16)),
              tb_audio_multicast_ip_addr(tb_id_make_id(mac, tb_class_source, 0)));
    EXPECT_EQ(tb_audio_multicast_ip_addr(tb_id_make_id(mac, tb_class_source, 0)), 0xECF00114u);
    const std::array<std::uint8_t, 6> stranger = {0x02, 0, 0, 0, 0, 0x99};
    // A MAC not belonging to the configured device has no known address, so the group is 0.
    EXPECT_EQ(tb_audio_multicast_ip_addr(tb_id_make_id(stranger, tb_class_source, 1)), 0u);
    tb_test::lan.remove();
}

// A transmitter of a device without a known address has no group: its
// stream is not sent, its resends still reach the requester.
TEST_F(AudioTest, NoGroupNoStreamButResends) {
    const std::array<std::uint8_t, 6> stranger = {0x02, 0, 0, 0, 0, 0x99};
    const tb_id id = tb_id_make_id(stranger, tb_class_source, 1);
    // The orphan's ring and plug are separate from the fixture's transmitter.
    tb_audio_tx_state *orphan = add_transmitter(id);
    ASSERT_EQ(orphan->group, 0u);
    request({}, room_a, id);
    tick();
    for (int i = 0; i < 5; ++i)
        period(0x11, orphan);
    EXPECT_TRUE(sent().empty());
    // The resend is sent to the requester's address even though the transmitter has no group.
    request({2}, room_a, id);
    tick();
    const auto resent = sent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].address, room_a);
    EXPECT_EQ(tx->plug.active.load(), 0) << "the other transmitter was not asked";
}

// The 65th proc is not entered, yet initialised; the fatal log says so.
TEST_F(AudioTest, The65thProcIsNotEntered) {
    // These are statics so the capture-free lambdas can convert to the descriptor's plain function
    // pointers.
    static int inits = 0;
    static int ticks = 0;
    inits = ticks = 0;
    const tb_task_descriptor counting = {
        .size = 16,
        .init_proc = [](void *, tb_id) { ++inits; },
        .task_proc = [](void *, std::uint32_t) { ++ticks; },
    };
    // Clears the fixture's transmitter, so the table holds only counting procs.
    tb_audio_init();
    for (int i = 0; i < tb_audio_proc_capacity; ++i)
        ASSERT_NE(tb_audio_add_proc(counting, source_id()), nullptr);
    (void)take();
    // The 65th call still returns a context and runs init_proc, giving 65 inits, but the proc
    // count stays 64.
    EXPECT_NE(tb_audio_add_proc(counting, source_id()), nullptr);
    EXPECT_EQ(inits, 65);
    EXPECT_EQ(tb_audio_proc_count(), 64);
    const auto logs = take(tb_op_syslog);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(syslog_text(logs[0]).starts_with("F "));
    EXPECT_NE(syslog_text(logs[0]).find("tb_audio_add_proc:unable to add new task"),
              std::string::npos);
    // One tick enters each of the 64 registered procs once.
    tick();
    EXPECT_EQ(ticks, 64);
    // A default descriptor has size -1, and no context is returned for it.
    EXPECT_EQ(tb_audio_add_proc(tb_task_descriptor{}, source_id()), nullptr)
        << "size -1: no context";
}

// The audio thread ticks every millisecond only while a proc needs the next
// tick on time (a request to read, resends waiting); a flowing stream needs
// it only when its activity runs out, idle transmitters never.
TEST_F(AudioTest, TheAudioThreadSleepsUnlessATickIsDue) {
    constexpr int limit = 250;
    tick();
    EXPECT_FALSE(tb_audio_wants_tick()) << "an idle transmitter";
    // tb_audio_sleep_ms gives the milliseconds until the next tick is due, capped at the limit.
    // With nothing due, it returns the limit.
    EXPECT_EQ(tb_audio_sleep_ms(tb_test::fake_now, limit), limit);
    request({});
    EXPECT_TRUE(tb_audio_wants_tick()) << "a request was just read";
    EXPECT_EQ(tb_audio_sleep_ms(tb_test::fake_now, limit), 0);
    tick();
    EXPECT_FALSE(tb_audio_wants_tick()) << "the stream flows on the output thread's schedule";
    // Measured right after the tick that made the stream wanted, the next due tick is where the
    // 2400 ms activity window ends.
    EXPECT_EQ(tb_audio_sleep_ms(tb_test::fake_now, 5000),
              static_cast<int>(tb_audio_tx_activity_ms) - 1)
        << "until the activity runs out";

    // Ten resends at five per tick: one tick leaves five waiting, and the next sends the rest.
    request({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    tick();
    EXPECT_TRUE(tb_audio_wants_tick()) << "five resends still wait";
    tick();
    EXPECT_FALSE(tb_audio_wants_tick()) << "every resend went out";

    tick(tb_audio_tx_activity_ms);
    EXPECT_FALSE(tx->plug.active.load());
    EXPECT_FALSE(tb_audio_wants_tick()) << "the stream has stopped";
    EXPECT_EQ(tb_audio_sleep_ms(tb_test::fake_now, limit), limit);
    // With the proc table emptied, nothing can ask for a tick.
    tb_audio_init();
    tick();
    EXPECT_EQ(tb_audio_sleep_ms(tb_test::fake_now, limit), limit) << "no proc";
}

TEST(AudioLevelTest, LevelOfTheLastPacketSent) {
    tb_audio_plug_record plug;
    // -32768 stands for no level: no packet has been sent yet, there is no plug, or the channel is
    // out of range.
    EXPECT_EQ(tb_audio_plug_get_level_db(&plug, 0), -32768) << "no packet yet";
    EXPECT_EQ(tb_audio_plug_get_level_db(nullptr, 0), -32768);
    std::array<tb_audio_packet, 3> ring{};
    std::size_t next = 0;
    // The plug draws its buffers from a three-packet ring. The pair in ctx carries the ring and a
    // running counter, which wraps modulo 3.
    plug.get_buffer = [](void *ctx) {
        auto &state =
            *static_cast<std::pair<std::array<tb_audio_packet, 3> *, std::size_t *> *>(ctx);
        return &(*state.first)[(*state.second)++ % 3];
    };
    std::pair state{&ring, &next};
    plug.get_buffer_ctx = &state;
    struct level_case {
        const char *what;
        std::int16_t amplitude;
        std::int16_t gain;
        std::int16_t channel0, channel1;
    };
    const std::vector<level_case> cases = {
        {"full-scale square", 32767, 0, 0, -32768},
        {"full-scale square with gain", 32767, -12, -12, -32768},
        {"half-scale square", 16384, 0, -6, -32768},
        {"silence", 0, 3, -32768, -32768},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tb_audio_plug_set_gain(&plug, c.gain);
        // Each call writes one packet: zeros, then 16-bit little-endian samples at a 4-byte frame
        // stride. Only channel 0 (offset 4 × frame) is written, so channel 1 stays silent.
        for (int call = 0; call < 3; ++call) {
            const auto pcm = tb_audio_pcm(tb_audio_plug(&plug));
            std::fill(pcm.begin(), pcm.end(), std::uint8_t{0});
            for (std::size_t frame = 0; frame < tb_audio_frames; ++frame) {
                const auto sample =
                    static_cast<std::int16_t>(frame % 2 ? c.amplitude : -c.amplitude);
                put_u16le(pcm, 4 * frame, static_cast<std::uint16_t>(sample));
            }
        }
        // A full-scale square reads 0 dB, and the gain is added on top: 0 + (-12) = -12. Half
        // scale, 16384, reads -6. Silence reads -32768 whatever the gain.
        EXPECT_EQ(tb_audio_plug_get_level_db(&plug, 0), c.channel0);
        EXPECT_EQ(tb_audio_plug_get_level_db(&plug, 1), c.channel1);
    }
    EXPECT_EQ(tb_audio_plug_get_level_db(&plug, 2), -32768);
}

TEST(AudioCodecTest, RequestsAndStreamPacketsRoundTrip) {
    tb_msg_audio_request request;
    request.address = room_b;
    request.slot_count = 3;
    request.slots[0] = 1;
    request.slots[1] = 255;
    request.slots[2] = 256;
    std::array<std::uint8_t, tb_packet_max_size> buffer{};
    const std::size_t length = request.encode(buffer);
    // Three slots give 48 bytes, two bytes per slot after a 42-byte base.
    ASSERT_EQ(length, 48u);
    const auto back = tb_msg_audio_request::decode(tb_bytes(buffer).first(length));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address, room_b);
    ASSERT_EQ(back->slot_count, 3u);
    EXPECT_EQ(back->slots[2], 256);
    // A request one byte short of its own length does not decode.
    EXPECT_FALSE(tb_msg_audio_request::decode(tb_bytes(buffer).first(length - 1)));
    // A count above max_slots is cut when encoding, so the result never exceeds
    // tb_packet_max_size.
    request.slot_count = tb_msg_audio_request::max_slots + 5;
    EXPECT_EQ(request.encode(buffer), tb_packet_max_size) << "cut to what a datagram holds";

    tb_msg_audio_stream stream;
    stream.samplerate = 44100;
    stream.latency = 64;
    stream.mute = 1;
    stream.request = 1;
    stream.gain = -3;
    stream.sequence = 255;
    const std::array<std::uint8_t, 4> frame = {1, 2, 3, 4};
    stream.pcm = frame;
    tb_audio_packet packet;
    // Filling with 0xAA first shows that encode writes every byte, padding short PCM with zeros
    // rather than leaving old bytes.
    packet.fill(0xAA);
    ASSERT_EQ(stream.encode(packet), tb_msg_audio_stream::size);
    const auto decoded = tb_msg_audio_stream::decode(packet);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->samplerate, 44100u);
    EXPECT_EQ(decoded->gain, -3);
    EXPECT_EQ(decoded->sequence, 255);
    EXPECT_EQ(decoded->mute, 1);
    EXPECT_EQ(decoded->pcm[3], 4);
    EXPECT_EQ(decoded->pcm[4], 0) << "short PCM is padded with silence";
    // 1247 bytes is one short of the 1248-byte stream message, so decoding fails.
    EXPECT_FALSE(tb_msg_audio_stream::decode(tb_bytes(packet).first(1247)));
}

} // namespace

namespace {

// A socket sink that the output thread and the test thread may use at once.
class locked_sink {
  public:
    // Points the socket layer at this sink. remove must run before the sink goes out of scope.
    void install() { tb_socket_set_sink(&sink_); }
    void remove() { tb_socket_set_sink(nullptr); }
    void inject(packet_bytes datagram) {
        std::lock_guard guard(lock_);
        inbox_.push_back(std::move(datagram));
    }
    // Returns a copy under the lock, so the test thread can read while the output thread appends.
    std::vector<packet_bytes> audio_sent() {
        std::lock_guard guard(lock_);
        return sent_;
    }

  private:
    // Called from the output thread; only datagrams from the audio port's local socket are
    // recorded.
    static void on_send(void *context, int local_port, std::uint32_t, int, tb_bytes datagram) {
        auto &self = *static_cast<locked_sink *>(context);
        std::lock_guard guard(self.lock_);
        if (local_port == tb_audio_port)
            self.sent_.emplace_back(datagram.begin(), datagram.end());
    }
    // Pops the oldest queued datagram into current_ and returns a view of it. The view stays valid
    // until the next receive replaces current_.
    static tb_bytes on_receive(void *context, int local_port) {
        auto &self = *static_cast<locked_sink *>(context);
        std::lock_guard guard(self.lock_);
        if (local_port != tb_audio_port || self.inbox_.empty())
            return {};
        self.current_ = std::move(self.inbox_.front());
        self.inbox_.erase(self.inbox_.begin());
        return self.current_;
    }

    // Guards inbox_, sent_ and current_ against the test and output threads.
    std::mutex lock_;
    std::vector<packet_bytes> inbox_;
    std::vector<packet_bytes> sent_;
    packet_bytes current_;
    tb_socket_sink sink_{this, on_send, on_receive};
};

// Atomic because the player's output thread reads the clock through tb_clock_set_source while the
// test thread advances it.
std::atomic<std::uint32_t> thread_clock{1000};
std::uint32_t read_thread_clock() {
    return thread_clock.load();
}

// A real player's output thread fills a real transmitter: silence until the
// pushed audio arrives, then that audio in order, one packet per slot, and
// the player hears when the stream starts and stops.
TEST(AudioPlayerTest, APlayersOutputThreadFeedsTheTransmitter) {
    locked_sink sink;
    sink.install();
    tb_clock_set_source(read_thread_clock);
    tb_network_config config;
    config.address = own_address;
    config.netmask = 0xFFFFFF00;
    tb_core_init(config, tb_test::test_device_record());
    tb_audio_init();
    auto *tx = tb_audio_tx_of(tb_audio_add_proc(tb_audio_tx_task, source_id()));
    tb_test::callback_log log;
    {
        tb_test::producer_thread feeder;
        // Inside this block, the player and the feeder thread are destroyed before the clock
        // source is reset and the sink removed.
        player p;
        player_init(p, &tx->plug, source_id());
        player_play(p, tb_test::make_track("Feed"), tb_test::callback_log::proc, &log, feeder.id());
        // Advances the shared clock by one millisecond and runs the audio task at the new time.
        auto tick = [] { tb_audio_task(thread_clock.fetch_add(1) + 1); };

        tb_msg_audio_request request;
        request.address = room_a;
        sink.inject(tb_test::peer_packet(request, source_id(), tb_test::peer_device()));
        // The first tick reads the request and the second makes the stream wanted.
        tick();
        tick();
        ASSERT_TRUE(tb_test::deliver_until(p, [&] { return sink.audio_sent().size() >= 4; }));
        std::vector<std::uint8_t> pcm(3 * tb_audio_pcm_size);
        // The pattern never contains 0, so the silence sent before it can be told apart from it.
        for (std::size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<std::uint8_t>(i % 251 + 1);
        feeder.run([&] { player_push(p, pcm); });
        // Ticks keep the stream wanted while the player drains its FIFO and reports its first
        // callback.
        ASSERT_TRUE(tb_test::deliver_until(p, [&] {
            tick();
            return fifo_count(p.fifo) == 0 && log.calls.size() == 1;
        }));
        EXPECT_EQ(log.reasons(), std::vector<unsigned>{player_reason_power_on});
        const std::size_t before = sink.audio_sent().size();
        ASSERT_TRUE(
            tb_test::deliver_until(p, [&] { return sink.audio_sent().size() >= before + 4; }));

        const auto sent = sink.audio_sent();
        std::vector<std::uint8_t> heard;
        // Concatenating every packet's PCM in send order rebuilds what a receiver would hear.
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto stream = tb_msg_audio_stream::decode(sent[i]);
            ASSERT_TRUE(stream);
            EXPECT_EQ(tb_packet{sent[i]}.opcode(), tb_op_audio_stream);
            EXPECT_EQ(stream->sequence, i % 256) << "one packet per slot, in order";
            EXPECT_EQ(stream->request, i == 0 ? 1 : 0);
            EXPECT_EQ(stream->samplerate, player_default_samplerate);
            heard.insert(heard.end(), stream->pcm.begin(), stream->pcm.end());
        }
        const auto start = std::search(heard.begin(), heard.end(), pcm.begin(), pcm.end());
        ASSERT_NE(start, heard.end()) << "the pushed audio went out whole and in order";
        // Everything before the pushed audio is silence.
        EXPECT_TRUE(std::all_of(heard.begin(), start, [](std::uint8_t b) { return b == 0; }));

        // Jumps past the activity window, so the next tick stops the stream and the player is told
        // power off.
        thread_clock += tb_audio_tx_activity_ms;
        tick();
        ASSERT_TRUE(tb_test::deliver_until(p, [&] { return log.calls.size() == 2; }));
        EXPECT_EQ(log.reasons()[1], player_reason_power_off);
        const std::size_t at_stop = sink.audio_sent().size();
        {
            tb_test::unlocked unlock;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // After the stop, at most one packet already under way may still leave during the 30 ms.
        EXPECT_LE(sink.audio_sent().size(), at_stop + 1) << "at most a packet after the stop";
    }
    tb_clock_set_source(nullptr);
    sink.remove();
}

} // namespace
