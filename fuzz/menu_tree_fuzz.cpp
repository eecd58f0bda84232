// The menu tree's verbs. Each input line is an action text that a client of
// slot 0 sends (a line without the module gets "menu:" in front), against a
// small registry: users, rooms and sources on the server and on a peer
// device. The server's own packets come back to it as multicast loopback
// brings them. After every line the guest's selections must name services
// of the right class, the group volume must stay in its range, no action
// may keep coming back to the guest, and every menu answer must carry
// whole JSON objects.

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/tb_action_base.hpp"
#include "core/json.hpp"
#include "core/tb_core.hpp"
#include "menu/menu_tree.hpp"
#include "net/lan_sink.hpp"
#include "net/tb_action.hpp"
#include "net/tb_msg_device.hpp"
#include "net/tb_msg_menu.hpp"
#include "net/tb_network.hpp"
#include "net/tb_service.hpp"
#include "tamber_start.hpp"

namespace {

tb_test::socket_sink lan;
menu_tree_state *tree = nullptr;
tb_menu_server_guest *guest = nullptr;
std::vector<tb_id> rooms;
std::uint32_t now = 5000;

std::uint32_t fake_clock() {
    return now;
}

tb_id serve(std::uint8_t service_class, const char *class_name, std::string_view name,
            std::string_view mask) {
    const tb_id id = tb_service_register_class(service_class, class_name);
    tb_service_set_type(id, std::string("SYN.00.") + class_name);
    tb_service_set_name(id, name);
    tb_service_set_mask(id, mask);
    tb_task_add(tb_action_base_task, id);
    return id;
}

void check_answer(const tb_test::packet_bytes &p) {
    const auto answer = tb_msg_menu_answer::decode(p);
    if (!answer)
        __builtin_trap();
    std::string_view text = answer->text;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos || end < 2 || text[end - 1] != '}' ||
            !json_validate(text.substr(0, end)))
            __builtin_trap();
        text.remove_prefix(end + 1);
    }
}

// Runs ticks, handing the server's own packets back to it; returns how
// many actions went to the guest in the last of the rounds.
int pump(int rounds) {
    int to_guest = 0;
    for (int round = 0; round < rounds; ++round) {
        now += 3;
        tb_core_task(now);
        tb_test::drain_network(now);
        to_guest = 0;
        for (const auto &p : tb_test::lan_packets(lan.take_sent())) {
            const tb_packet packet{p};
            if (packet.opcode() == tb_op_menu_answer)
                check_answer(p);
            if (packet.opcode() == tb_op_action && packet.destination() == guest->id)
                ++to_guest;
            if (tb_test::loops_back(p)) {
                lan.inject(tb_network_port, p);
                tb_test::run_network(now);
            }
        }
    }
    return to_guest;
}

void watch() {
    for (const std::uint32_t window :
         {tb_menu_window_users, tb_menu_window_rooms, tb_menu_window_browser, tb_menu_window_popup,
          tb_menu_window_volume}) {
        const tb_msg_menu_request keep{guest->id, static_cast<std::uint16_t>(window),
                                       tb_menu_code_keep, 0};
        std::vector<std::uint8_t> packet(tb_packet_max_size);
        const std::size_t length = keep.encode(packet);
        packet.resize(length);
        tb_packet_header{guest->id,
                         tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0x42}, 0, 0),
                         1,
                         0,
                         static_cast<std::uint16_t>(length),
                         keep.opcode}
            .encode(packet);
        lan.inject(tb_network_port, packet);
        tb_test::run_network(now);
    }
}

void setup() {
    tb_clock_set_source(fake_clock);
    lan.install();
    tb_device_record record;
    record.mac = {0x02, 0, 0, 0, 0, 0x01};
    record.nonce = 1;
    tb_network_config config;
    config.address = 0x0AD50001;
    config.netmask = 0xFFFFFF00;
    tb_core_init(config, record);
    serve(tb_class_user, "user", "Anna", "1100000000");
    const tb_id ben = serve(tb_class_user, "user", "Ben", "0100000000");
    tb_service_set_password(ben, "pw");
    serve(tb_class_source, "server", "Music", "1000000000");
    const tb_id radio = serve(tb_class_source, "server", "Radio", "0100000000");
    tb_service_set_flag(radio, 5, true);
    for (const char *name : {"01:Hall", "02:Study", "Attic"}) {
        const tb_id room = tb_service_register_class(tb_class_room, "room");
        tb_service_set_name(room, name);
        tb_service_set_mask(room, "1000000000");
        rooms.push_back(room);
    }
    // A peer device's room and source, known by its service list.
    const std::array<std::uint8_t, 6> peer_mac = {2, 0, 0, 0, 0, 0x42};
    tb_msg_device_answer answer;
    answer.id_count = 2;
    answer.ids[0] = tb_id_make_id(peer_mac, tb_class_room, 0);
    answer.ids[1] = tb_id_make_id(peer_mac, tb_class_source, 0);
    tb_service_set_device_answer(tb_id_make_id(peer_mac, 0, 0), 7, answer);
    rooms.push_back(answer.ids[0]);

    tb_menu_server_add(tb_device_own_id(), {INADDR_LOOPBACK, 0});
    guest = &tb_menu_server_get_guest(0);
    tree = menu_add(*guest);
    watch();
    pump(10);
}

bool of_class(tb_id id, std::uint8_t service_class) {
    return tb_id_is_unknown(id) || tb_id_get_service_class(id) == service_class;
}

void check_state() {
    if (!of_class(guest->room_id, tb_class_room) || !of_class(guest->user_id, tb_class_user) ||
        !of_class(guest->stream_id, tb_class_source))
        __builtin_trap();
    if (tree->volume.group_volume < 0 || tree->volume.group_volume > tree->volume.group_range)
        __builtin_trap();
    for (const menu_list *list : {&tree->rooms, &tree->users, &tree->sources})
        if (list->count < 0 || list->count > tb_service_capacity)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool ready = (setup(), true);
    (void)ready;
    // Each run starts from the same joins and selections.
    tb_service_leave(tb_id_broadcast());
    guest->room_id = rooms[0];
    guest->user_id = tb_id_unknown();
    guest->browser_id = guest->id;
    guest->playing_id = guest->id;
    watch();
    pump(2);

    std::string_view input(reinterpret_cast<const char *>(data), size);
    for (int lines = 0; !input.empty() && lines < 16; ++lines) {
        const std::size_t end = input.find('\n');
        std::string line(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (line.find(':') == std::string::npos)
            line.insert(0, "menu:");
        const tb_action_ids ids{guest->id, guest->id, guest->room_id, guest->user_id};
        tb_action_send_ex(ids, line);
        // An action that keeps coming back to the guest is a loop.
        if (pump(12) != 0 && pump(12) != 0)
            __builtin_trap();
        check_state();
    }
    return 0;
}
