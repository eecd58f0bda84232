#include <gtest/gtest.h>

#include "core/tb_syslog.hpp"
#include "net/net_fixture.hpp"
#include "net/tb_msg_device.hpp"
#include "net/tb_service.hpp"

namespace {

using tb_test::make_packet;
using tb_test::NetFixture;
using tb_test::packet_bytes;
using tb_test::peer_device;

// Counts the packets of one otherwise unused opcode that reach the tasks,
// and keeps the marks (payload byte 36) of those that have one.
int probe_calls = 0;
std::string probe_marks;
void queue_marked(std::uint8_t mark, tb_id destination, bool repeated);
void probe_exec(void *, const tb_packet &packet) {
    if (packet.opcode() != 4)
        return;
    ++probe_calls;
    if (packet.bytes.size() > 36) {
        probe_marks += static_cast<char>(packet.bytes[36]);
        // A task that answers a packet while it is being handed on.
        if (packet.bytes[36] == 'r')
            queue_marked('s', tb_device_own_id(), true);
    }
}
constexpr tb_task_descriptor probe_task = {.exec_proc = probe_exec};

class NetworkTest : public NetFixture {
  protected:
    void SetUp() override {
        NetFixture::SetUp();
        probe_calls = 0;
        probe_marks.clear();
        tb_task_add(probe_task, tb_id{});
        // The first announcement goes out in the first tick; the next one
        // is 10 s away.
        run_ms(3);
        (void)take();
    }
};

TEST_F(NetworkTest, RepeatedPacketReachesTasksOnceUnrepeatedEveryTime) {
    const packet_bytes repeated = make_packet(4, tb_id_broadcast(), peer_device(), 36, 77);
    for (int copy = 0; copy < 3; ++copy)
        receive(repeated);
    EXPECT_EQ(probe_calls, 1);

    const packet_bytes unrepeated = make_packet(4, tb_id_broadcast(), peer_device(), 36, 0);
    receive(unrepeated);
    receive(unrepeated);
    EXPECT_EQ(probe_calls, 3);

    // The first repeated packet of a new device registered it.
    EXPECT_NE(tb_device_get_data(peer_device()), nullptr);
}

TEST_F(NetworkTest, DestinationFilter) {
    const tb_id own = tb_device_own_id();
    const tb_id own_service =
        tb_id_make_id(std::array<std::uint8_t, 6>{0x02, 0, 0, 0, 0, 0x01}, tb_class_user, 4);
    tb_id all_devices_room = tb_id_broadcast();
    all_devices_room.bytes[0] = tb_class_room;
    struct filter_case {
        tb_id destination;
        bool accepted;
    } cases[] = {
        {tb_id_broadcast(), true}, {own, true},
        {own_service, true},       {all_devices_room, true},
        {peer_device(7), false},   {tb_id_unknown(), false},
    };
    for (const auto &c : cases) {
        probe_calls = 0;
        receive(make_packet(4, c.destination, peer_device(), 36));
        EXPECT_EQ(probe_calls, c.accepted ? 1 : 0) << tb_id_text(c.destination);
    }
}

TEST_F(NetworkTest, MalformedDatagramsAreDropped) {
    packet_bytes good = make_packet(4, tb_id_broadcast(), peer_device(), 40);
    packet_bytes short_length = good;
    put_u16be(short_length, tb_off_length, 35);
    packet_bytes long_length = good;
    put_u16be(long_length, tb_off_length, 41);
    packet_bytes bad_magic = good;
    bad_magic[7] = '2';
    const packet_bytes magic_only(tb_packet_magic.begin(), tb_packet_magic.end() - 1);
    for (const packet_bytes *bad :
         std::array<const packet_bytes *, 4>{&short_length, &long_length, &bad_magic, &magic_only})
        receive(*bad);
    EXPECT_EQ(probe_calls, 0);
    receive(packet_bytes(good.begin(), good.begin() + 35)); // truncated header
    EXPECT_EQ(probe_calls, 0);
    receive(good);
    EXPECT_EQ(probe_calls, 1);
}

TEST_F(NetworkTest, ExtraBytesBeyondTheLengthFieldAreNotHandedOn) {
    static std::size_t seen_size = 0;
    tb_task_add(tb_task_descriptor{.exec_proc =
                                       [](void *, const tb_packet &p) {
                                           if (p.opcode() == 4)
                                               seen_size = p.size();
                                       }},
                tb_id{});
    packet_bytes packet = make_packet(4, tb_id_broadcast(), peer_device(), 50);
    put_u16be(packet, tb_off_length, 44);
    receive(packet);
    EXPECT_EQ(seen_size, 44u);
}

// What one tick of the network sends: its datagrams' marks (payload byte 36)
// and where they went, and the marks of the packets it handed to the
// server's own tasks instead.
struct tick_output {
    std::vector<std::uint8_t> marks;
    std::vector<std::uint32_t> addresses;
    std::string local;
};

tick_output run_one_tick() {
    tb_test::fake_now += 3;
    tb_core_task(tb_test::fake_now);
    tick_output out;
    for (const auto &d : tb_test::lan.take_sent()) {
        EXPECT_EQ(d.local_port, tb_network_port);
        if (d.local) {
            EXPECT_EQ(tb_packet{d.bytes}.opcode(), 4);
            EXPECT_EQ(d.bytes.size(), 37u);
            out.local += static_cast<char>(d.bytes.size() > 36 ? d.bytes[36] : 0);
            continue;
        }
        EXPECT_EQ(d.port, tb_network_port);
        EXPECT_EQ(tb_packet{d.bytes}.opcode(), 4);
        out.marks.push_back(d.bytes.size() > 36 ? d.bytes[36] : 0);
        out.addresses.push_back(d.address);
    }
    return out;
}

// Queues a packet of an unused opcode whose payload is one mark byte.
void queue_marked(std::uint8_t mark, tb_id destination, bool repeated) {
    auto packet = tb_network_new(4);
    packet[36] = mark;
    if (repeated)
        tb_network_send(destination, 37);
    else
        tb_network_send_no_rubustness(destination, 37);
}

TEST_F(NetworkTest, OneDatagramPerTickRepeatedPacketsThreeTimesInARow) {
    queue_marked('a', tb_id_broadcast(), true);
    queue_marked('b', tb_id_broadcast(), false);
    queue_marked('c', tb_id_broadcast(), true);
    std::string order;
    for (int tick = 0; tick < 9; ++tick) {
        const auto out = run_one_tick();
        ASSERT_LE(out.marks.size(), 1u) << "tick " << tick;
        if (!out.marks.empty())
            order += static_cast<char>(out.marks[0]);
    }
    EXPECT_EQ(order, "aaabccc");
}

TEST_F(NetworkTest, PacketsGoToTheGroupOrToTheKnownAddressOfTheirDevice) {
    const tb_id known = peer_device(0x42);
    const tb_id unknown = peer_device(0x43);
    tb_msg_device_answer answer;
    answer.address = 0x0AD50002;
    receive(tb_test::peer_packet(answer, tb_id_broadcast(), known));
    (void)take();

    const tb_id known_room =
        tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0x42}, tb_class_room, 3);
    struct address_case {
        const char *what;
        tb_id destination;
        std::uint32_t address;
    } cases[] = {
        {"broadcast", tb_id_broadcast(), tb_network_group},
        {"known device", known, 0x0AD50002},
        {"service of a known device", known_room, 0x0AD50002},
        {"unregistered device", unknown, tb_network_group},
    };
    for (const auto &c : cases) {
        queue_marked('x', c.destination, false);
        const auto out = run_one_tick();
        ASSERT_EQ(out.addresses.size(), 1u) << c.what;
        EXPECT_EQ(out.addresses[0], c.address) << c.what;
    }
}

// Packets to the server's own services do not take the wire: each reaches
// the tasks once, in ring order, in the tick that finds it at the ring's
// tail, where a broadcast or a peer's packet would have gone out.
TEST_F(NetworkTest, PacketsToOwnServicesReachTheTasksOnceWithoutTheWire) {
    const tb_id own_service = tb_service_make_id(tb_class_user, 4);
    tb_id all_devices_room = tb_id_broadcast();
    all_devices_room.bytes[0] = tb_class_room;
    queue_marked('a', tb_id_broadcast(), true);
    queue_marked('b', own_service, true);
    queue_marked('c', tb_device_own_id(), false);
    queue_marked('d', peer_device(), false);
    queue_marked('e', own_service, false);
    queue_marked('f', all_devices_room, false);
    queue_marked('g', peer_device(), true);
    queue_marked('r', own_service, true); // its handler queues 's' for itself
    std::vector<std::string> wire_ticks;
    std::vector<std::string> local_ticks;
    for (int tick = 0; tick < 9; ++tick) {
        const auto out = run_one_tick();
        wire_ticks.emplace_back(out.marks.begin(), out.marks.end());
        local_ticks.push_back(out.local);
    }
    EXPECT_EQ(wire_ticks, (std::vector<std::string>{"a", "a", "a", "d", "f", "g", "g", "g", ""}));
    EXPECT_EQ(local_ticks, (std::vector<std::string>{"", "", "", "bc", "e", "", "", "", "rs"}));
    // The sink never loops a datagram back: the broadcasts and the peer's
    // packets did not reach the tasks, the local ones did once each.
    EXPECT_EQ(probe_marks, "bcers");
    EXPECT_TRUE(tb_network_space_available(tb_network_ring_size - 1));
}

// A long run of local packets is handed on a bounded number per tick, and
// what the tasks queue meanwhile waits behind it.
TEST_F(NetworkTest, LocalPacketsAreHandedOnAtMost64PerTick) {
    for (int i = 0; i < 100; ++i)
        queue_marked('l', tb_service_make_id(tb_class_user, 4), false);
    EXPECT_EQ(run_one_tick().local.size(), 64u);
    EXPECT_EQ(probe_calls, 64);
    EXPECT_EQ(run_one_tick().local.size(), 36u);
    EXPECT_EQ(probe_calls, 100);
    EXPECT_TRUE(run_one_tick().local.empty());
}

// Queues n repeated packets of an unused opcode numbered from first.
void queue_numbered(std::uint32_t first, std::uint32_t n) {
    for (std::uint32_t i = first; i < first + n; ++i) {
        auto packet = tb_network_new(4);
        put_u32be(packet, 36, i);
        tb_network_send(tb_id_broadcast(), 40);
    }
}

std::vector<std::string> ring_reports(const std::vector<packet_bytes> &packets) {
    std::vector<std::string> reports;
    for (const auto &p : packets)
        if (tb_packet{p}.opcode() == tb_op_syslog)
            reports.push_back(tb_test::syslog_text(p));
    return reports;
}

TEST_F(NetworkTest, FullRingKeepsItsPacketsAndReportsTheDroppedOnesOnceThereIsRoom) {
    EXPECT_TRUE(tb_network_space_available(1023));
    queue_numbered(0, 1);
    EXPECT_FALSE(tb_network_space_available(1023));
    EXPECT_TRUE(tb_network_space_available(1022));
    queue_numbered(1, 1099); // 1023 fit, 77 do not

    const auto packets = take();
    // The queued packets leave in order; the report follows once the first
    // of them has left and made room.
    ASSERT_EQ(packets.size(), 1024u);
    for (std::size_t i = 0; i < 1023; ++i)
        ASSERT_EQ(get_u32be(packets[i], 36), static_cast<std::uint32_t>(i)) << i;
    const std::string own = tb_id_text(tb_device_own_id());
    EXPECT_EQ(ring_reports(packets), std::vector<std::string>{"F #" + own + " #" + own +
                                                              " tb_network_send:transmit ring "
                                                              "full, 77 packets dropped"});
    run_ms(3000);
    EXPECT_TRUE(take().empty()) << "reported once";
}

TEST_F(NetworkTest, LastingOverloadIsReportedAtMostOnceASecond) {
    queue_numbered(0, 1030); // 7 dropped
    auto reports = ring_reports(take());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].ends_with("transmit ring full, 7 packets dropped")) << reports[0];

    // Full again at once: the count waits for the next second.
    queue_numbered(0, 1025);
    EXPECT_TRUE(ring_reports(take()).empty());
    queue_numbered(0, 3);
    run_ms(1002);
    reports = ring_reports(take());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].ends_with("transmit ring full, 2 packets dropped")) << reports[0];
}

TEST_F(NetworkTest, HeaderOfQueuedPackets) {
    tb_network_new(4);
    tb_network_send(peer_device(), 36);
    tb_network_new(4);
    tb_network_send(peer_device(), 36);
    tb_network_new(4);
    tb_network_send_no_rubustness(tb_id_broadcast(), 36);
    const auto packets = take(4);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(std::string(packets[0].begin(), packets[0].begin() + 8), "KESTOR01");
    EXPECT_EQ(get_id(packets[0], tb_off_source), tb_device_own_id());
    EXPECT_EQ(get_u32be(packets[0], tb_off_nonce), 0x11223344u);
    EXPECT_EQ(get_u32be(packets[1], tb_off_sequence), get_u32be(packets[0], tb_off_sequence) + 1);
    EXPECT_EQ(get_u32be(packets[2], tb_off_sequence), 0u);
}

TEST_F(NetworkTest, SyslogPacketText) {
    const tb_id about =
        tb_id_make_id(std::array<std::uint8_t, 6>{0x02, 0, 0, 0, 0, 0x01}, tb_class_user, 1);
    tb_syslog_error("tb_service_set_name", about, "trying to set %s of unknown service", "name");
    tb_syslog_message("origin", tb_id_unknown(), "%s", std::string(300, 'x').c_str());
    tb_syslog_fatal(std::string(1100, 'o').c_str(), tb_id_unknown(), "m");
    const auto packets = take(tb_op_syslog);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(syslog_text(packets[0]),
              "E #" + tb_id_text(tb_device_own_id()) + " #" + tb_id_text(about) +
                  " tb_service_set_name:trying to set name of unknown service");
    EXPECT_EQ(get_u16be(packets[0], tb_off_length), 37 + syslog_text(packets[0]).size());
    EXPECT_EQ(get_u32be(packets[0], tb_off_sequence), 0u);
    EXPECT_EQ(get_id(packets[0], tb_off_destination), tb_id_broadcast());

    const std::string cut = syslog_text(packets[1]);
    EXPECT_EQ(cut.substr(0, 34), "M #" + tb_id_text(tb_device_own_id()) + " #00000000000000 ");
    EXPECT_EQ(cut.size(), 3 + 14 + 2 + 14 + 1 + 7 + 255u); // message cut at 255
    EXPECT_EQ(syslog_text(packets[2]).size(), 1023u);      // whole text cut at 1023
}

} // namespace
