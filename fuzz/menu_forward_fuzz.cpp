// Menu answers and requests from the LAN, forwarded to menu clients. The
// first input byte picks the packet (answer or request) and whether its id
// and window are those the clients watch; the rest is the payload after the
// header. Two clients on socket pairs read what the server forwards: every
// line they receive must be exactly one JSON object, and the server keeps
// both of them.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/tb_core.hpp"
#include "core/tb_fd.hpp"
#include "menu/tb_menu.hpp"
#include "menu/tb_menu_server.hpp"
#include "net/lan_sink.hpp"
#include "net/tb_msg_menu.hpp"
#include "net/tb_network.hpp"
#include "net/tb_service.hpp"
#include "tamber_start.hpp"

namespace {

constexpr std::array<std::uint8_t, 6> peer_mac = {2, 0, 0, 0, 0, 0x42};

tb_test::socket_sink lan;
const tb_id room = tb_id_make_id(peer_mac, tb_class_room, 0);
const tb_id source = tb_id_make_id(peer_mac, tb_class_source, 0);

struct reader {
    tb_unique_fd fd;
    int slot = -1;
    std::string partial; // a line not yet complete
};
std::array<reader, 2> readers;

std::uint32_t fixed_clock() {
    return 5000;
}

void setup() {
    tb_clock_set_source(fixed_clock);
    lan.install();
    tb_device_record record;
    record.mac = {0x02, 0, 0, 0, 0, 0x01};
    record.nonce = 1;
    tb_network_config config;
    config.address = 0x0AD50001;
    tb_core_init(config, record);
    tb_menu_server_add(tb_device_own_id(), {INADDR_LOOPBACK, 0});
}

// Both clients connected, one watching the room, one the source's popup.
void connect_readers() {
    for (auto &r : readers) {
        if (r.slot >= 0 && tb_menu_server_get_guest(r.slot).connected())
            continue;
        std::array<int, 2> pair{};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()) != 0)
            __builtin_trap();
        r.fd = tb_unique_fd(pair[0]);
        tb_unique_fd server_end(pair[1]);
        r.slot = tb_menu_server_place(server_end, "127.0.0.1");
        r.partial.clear();
        if (r.slot < 0)
            __builtin_trap();
    }
    tb_menu_server_get_guest(readers[0].slot).room_id = room;
    tb_menu_server_get_guest(readers[1].slot).popup_id = source;
}

void check_line(std::string_view line) {
    if (line.size() < 2 || line.front() != '{' || line.back() != '}' || !json_validate(line))
        __builtin_trap();
}

void read_forwarded(reader &r) {
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::recv(r.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        r.partial.append(buffer.data(), static_cast<std::size_t>(n));
    }
    std::size_t end = 0;
    while ((end = r.partial.find('\n')) != std::string::npos) {
        check_line(std::string_view(r.partial).substr(0, end));
        r.partial.erase(0, end + 1);
    }
    if (r.partial.size() > tb_msg_menu_answer::text_max)
        __builtin_trap(); // a line longer than any answer
}

void receive(std::uint16_t opcode, std::string_view payload, tb_id id, bool watched) {
    std::vector<std::uint8_t> packet(tb_packet_header_size);
    std::copy(tb_packet_magic.begin(), tb_packet_magic.end(), packet.begin());
    put_id(packet, tb_off_destination, tb_id_broadcast());
    put_id(packet, tb_off_source, tb_id_make_id(peer_mac, 0, 0));
    packet.insert(packet.end(), payload.begin(), payload.end());
    packet.resize(std::min(packet.size(), tb_packet_max_size));
    if (watched && packet.size() >= tb_msg_menu_answer::off_text) {
        // The id and the window the clients watch, so that the text is
        // forwarded.
        put_id(packet, tb_msg_menu_answer::off_id, id);
        put_u16be(packet, tb_msg_menu_answer::off_window,
                  id == room ? tb_menu_window_room : tb_menu_window_popup);
    }
    put_u16be(packet, tb_off_length, static_cast<std::uint16_t>(packet.size()));
    put_u16be(packet, tb_off_opcode, opcode);
    lan.inject(tb_network_port, packet);
    tb_test::run_network(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool ready = (setup(), true);
    (void)ready;
    if (size == 0)
        return 0;
    connect_readers();
    const std::string_view payload(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::uint16_t opcode = data[0] & 1 ? tb_op_menu_request : tb_op_menu_answer;
    receive(opcode, payload, data[0] & 4 ? source : room, (data[0] & 2) != 0);
    // Output leaves in turns, a few guests a tick.
    for (int tick = 0; tick < 4; ++tick)
        tb_core_task(0);
    tb_test::drain_network(0);
    (void)lan.take_sent();
    for (auto &r : readers) {
        read_forwarded(r);
        if (!tb_menu_server_get_guest(r.slot).connected())
            __builtin_trap(); // nothing forwarded may cost a reading client its slot
    }
    return 0;
}
