#include "net/tb_network.hpp"

#include <algorithm>
#include <array>

#include "core/tb_syslog.hpp"
#include "net/tb_device.hpp"
#include "net/tb_msg_syslog.hpp"

namespace {

using slot = std::array<std::uint8_t, tb_packet_max_size>;

// A device the full device table cannot hold, lately warned about.
struct warned_device {
    tb_id id{};
    std::uint32_t at_ms = 0;
    bool used = false;
};

// A busy device that is not tracked would otherwise fill the ring with
// warnings about its packets: each device is warned about once per period,
// and no more devices in a period than the table of warnings holds.
constexpr std::uint32_t warn_period_ms = 10000;

struct network_state {
    tb_socket_record socket;
    std::array<std::uint8_t, tb_packet_max_size> receive{};
    std::array<slot, tb_network_ring_size> ring{};
    int head = 0;
    int tail = 0;
    std::uint32_t sequence = 0;
    int repeat = 0;
    std::uint32_t group = 0;
    std::uint32_t dropped = 0; // packets refused by the full ring, not yet reported
    tb_timer report_timer;
    std::array<warned_device, 16> warned{};
};

// A lasting overload is reported at most this often, so that the reports do
// not take the room the ring has for other packets.
constexpr std::uint32_t report_period_ms = 1000;

network_state tb_network;

void send_syslog_text(std::string_view text);

int used_slots() {
    return (tb_network.head - tb_network.tail + tb_network_ring_size) % tb_network_ring_size;
}

void init_proc(void *, tb_id) {
    tb_socket_close(tb_network.socket);
    tb_network.head = tb_network.tail = 0;
    tb_network.sequence = 0;
    tb_network.repeat = 0;
    tb_network.dropped = 0;
    tb_network.report_timer = {};
    tb_network.warned = {};
    tb_network.group = tb_network_group;
    tb_network.socket = {};
    tb_syslog_set_sink(send_syslog_text, tb_device_own_id());
    tb_socket_open(tb_network.socket, tb_network_port);
    tb_socket_join(tb_network.socket, tb_network.group);
}

// Log texts of every module leave as syslog packets to all devices.
void send_syslog_text(std::string_view text) {
    const tb_msg_syslog syslog{text};
    tb_network_send_no_rubustness(tb_id_broadcast(), syslog.encode(tb_network_new(syslog.opcode)));
}

void queue(tb_id destination, std::size_t length, std::uint32_t sequence) {
    // A full ring keeps what is queued: the new packet is dropped and
    // counted, to be reported once there is room again.
    if (used_slots() >= tb_network_ring_size - 1) {
        if (tb_network.dropped < UINT32_MAX)
            ++tb_network.dropped;
        return;
    }
    length = std::clamp<std::size_t>(length, tb_packet_header_size, tb_packet_max_size);
    auto &packet = tb_network.ring[static_cast<std::size_t>(tb_network.head)];
    const tb_packet_header header{destination,
                                  tb_device_own_id(),
                                  tb_device_own_nonce(),
                                  sequence,
                                  static_cast<std::uint16_t>(length),
                                  tb_packet{packet}.opcode()};
    header.encode(packet);
    tb_opcode_print("tx", tb_packet{tb_bytes(packet.data(), length)});
    tb_network.head = (tb_network.head + 1) % tb_network_ring_size;
}

// Checks one received datagram and hands it to every task when accepted.
void accept_datagram(tb_bytes datagram) {
    // The length field may never reach beyond what was received.
    const auto header = tb_packet_header::decode(datagram);
    if (!header)
        return;
    const std::size_t length = header->length;
    if (length < tb_packet_header_size || length > datagram.size())
        return;
    const tb_packet packet{datagram.first(length)};
    if (!packet_for_me(packet) || !update_sequence(packet))
        return;
    tb_opcode_print("rx", packet);
    tb_task_exec(packet);
}

void receive() {
    for (;;) {
        const tb_bytes datagram = tb_socket_recv(tb_network.socket, tb_network.receive);
        if (datagram.empty())
            return;
        accept_datagram(datagram);
    }
}

// Packets addressed to the server's own services need no wire: the same
// tick hands them to the tasks once, in ring order, as their first copy
// would have arrived by loopback. They used to take three of the ring's
// 333 datagrams a second each, which menus of local clients, their
// requests and their actions share with everything the LAN must hear.
constexpr int local_per_tick = 64;
bool delivering_own = false;

bool tail_is_local() {
    if (tb_network.repeat != 0 || tb_network.tail == tb_network.head)
        return false;
    const auto &packet = tb_network.ring[static_cast<std::size_t>(tb_network.tail)];
    const tb_id destination = get_id(packet, tb_off_destination);
    return !tb_id_compare_device(destination, tb_id_broadcast()) &&
           tb_id_compare_device(destination, tb_device_own_id());
}

void deliver_local() {
    for (int n = 0; n < local_per_tick && tail_is_local(); ++n) {
        // The exec procedures may queue packets: the ring slot is copied
        // and given up first.
        slot copy = tb_network.ring[static_cast<std::size_t>(tb_network.tail)];
        tb_network.tail = (tb_network.tail + 1) % tb_network_ring_size;
        const auto header = tb_packet_header::decode(copy);
        if (!header)
            continue;
        const std::size_t length =
            std::clamp<std::size_t>(header->length, tb_packet_header_size, tb_packet_max_size);
        const tb_packet packet{tb_bytes(copy.data(), length)};
        tb_opcode_print("local", packet);
        tb_socket_note_local(tb_network.socket, packet.bytes);
        delivering_own = true;
        tb_task_exec(packet);
        delivering_own = false;
    }
}

void transmit() {
    deliver_local();
    // Local packets beyond this tick's share wait for the next tick; they
    // never take the wire.
    if (tail_is_local())
        return;
    if (tb_network.repeat == 0 && tb_network.tail != tb_network.head) {
        const auto &packet = tb_network.ring[static_cast<std::size_t>(tb_network.tail)];
        tb_network.repeat = get_u32be(packet, tb_off_sequence) != 0 ? 3 : 1;
    }
    if (tb_network.repeat <= 0)
        return;
    auto &packet = tb_network.ring[static_cast<std::size_t>(tb_network.tail)];
    const tb_id destination = get_id(packet, tb_off_destination);
    std::uint32_t address = tb_network.group;
    if (destination != tb_id_broadcast()) {
        const std::uint32_t unicast = tb_device_get_ip_addr(destination);
        if (unicast != 0)
            address = unicast;
    }
    tb_socket_send(tb_network.socket, address, tb_network_port, packet);
    if (--tb_network.repeat == 0) {
        tb_network.tail = (tb_network.tail + 1) % tb_network_ring_size;
    }
}

bool unknown_device_warning_due(tb_id device) {
    const std::uint32_t now = tb_clock_ms();
    warned_device *free_slot = nullptr;
    for (auto &warned : tb_network.warned) {
        const bool recent = warned.used && now - warned.at_ms < warn_period_ms;
        if (recent && warned.id == device)
            return false;
        if (!recent && !free_slot)
            free_slot = &warned;
    }
    if (!free_slot)
        return false;
    *free_slot = {device, now, true};
    return true;
}

// The report of dropped packets cannot go through the full ring that
// dropped them: it waits for a free slot.
void report_dropped() {
    if (tb_network.dropped == 0 || used_slots() >= tb_network_ring_size - 1 ||
        !tb_timer_expired(tb_network.report_timer))
        return;
    const std::uint32_t dropped = tb_network.dropped;
    tb_network.dropped = 0;
    tb_timer_restart(tb_network.report_timer, report_period_ms);
    tb_syslog_fatal("tb_network_send", tb_device_own_id(), "transmit ring full, %u packets dropped",
                    static_cast<unsigned>(dropped));
}

void task_proc(void *, std::uint32_t) {
    receive();
    transmit();
    report_dropped();
}

} // namespace

const tb_task_descriptor tb_network_task = {
    .size = -1,
    .init_proc = init_proc,
    .task_proc = task_proc,
    .exec_proc = nullptr,
};

std::span<std::uint8_t, tb_packet_max_size> tb_network_new(std::uint16_t opcode) {
    TB_ASSERT_LOCKED();
    auto &packet = tb_network.ring[static_cast<std::size_t>(tb_network.head)];
    std::fill(packet.begin(), packet.end(), 0);
    tb_packet_header{.opcode = opcode}.encode(packet);
    return packet;
}

void tb_network_send(tb_id destination, std::size_t length) {
    TB_ASSERT_LOCKED();
    ++tb_network.sequence;
    if (tb_network.sequence == 0)
        ++tb_network.sequence; // 0 means unrepeated
    queue(destination, length, tb_network.sequence);
}

void tb_network_send_no_rubustness(tb_id destination, std::size_t length) {
    TB_ASSERT_LOCKED();
    queue(destination, length, 0);
}

bool tb_network_space_available(int n) {
    return n < tb_network_ring_size - used_slots();
}

bool tb_network_delivering_own() {
    return delivering_own;
}

tb_socket_record &tb_network_socket() {
    return tb_network.socket;
}

bool packet_for_me(const tb_packet &packet) {
    const tb_id destination = packet.destination();
    return tb_id_compare_device(destination, tb_id_broadcast()) ||
           tb_id_compare_device(destination, tb_device_own_id());
}

bool update_sequence(const tb_packet &packet) {
    const std::uint32_t sequence = packet.sequence();
    if (sequence == 0)
        return true;
    const tb_id source = tb_id_get_device_id(packet.source());
    tb_device_entry *entry = tb_device_get_data(source);
    if (!entry)
        entry = tb_device_register(source);
    if (!entry) {
        if (unknown_device_warning_due(source))
            tb_syslog_warning("update_sequence", source, "packet received from unknown device");
        return true;
    }
    if (entry->last_sequence == sequence)
        return false;
    entry->last_sequence = sequence;
    return true;
}

void tb_opcode_print(const char *, const tb_packet &) {}
