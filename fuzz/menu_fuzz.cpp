// The menu packets and the menu JSON. The first input byte picks what the
// rest is: the payload of a menu request received from the LAN, a menu
// answer datagram to decode, or an item of some kind filled with texts from
// the input. Every menu answer the core queues must keep its length rules
// and carry only whole, valid JSON objects.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/tb_core.hpp"
#include "menu/tb_menu.hpp"
#include "net/lan_sink.hpp"
#include "net/tb_msg_menu.hpp"
#include "net/tb_network.hpp"
#include "tamber_start.hpp"

namespace {

// Fake LAN socket, installed once by setup; check_queued takes what the core sent through it.
tb_test::socket_sink lan;
// The menu under test and its owner, a source-class id on the device's own MAC; setup sets both
// once and every later run shares them.
tb_menu *menu = nullptr;
tb_id owner{};

// Time stands still: guests never time out and every run sees the same timers.
std::uint32_t fixed_clock() {
    return 5000;
}

// An object must end in "}\n", be at least three bytes ("{}" and the newline) and fit
// tb_menu_json_max; the JSON is validated without the newline.
void check_object(std::string_view text) {
    if (text.size() > tb_menu_json_max || text.size() < 3 || text.substr(text.size() - 2) != "}\n")
        __builtin_trap();
    if (!json_validate(text.substr(0, text.size() - 1)))
        __builtin_trap();
}

void check_queued() {
    // Flushes what the core queued, then every sent datagram's length field must equal its real
    // size and stay within tb_packet_max_size.
    tb_test::drain_network(0);
    for (const auto &p : tb_test::lan_packets(lan.take_sent())) {
        const std::size_t length = get_u16be(p, tb_off_length);
        if (length != p.size() || length > tb_packet_max_size)
            __builtin_trap();
        if (get_u16be(p, tb_off_opcode) != tb_op_menu_answer)
            continue;
        const auto answer = tb_msg_menu_answer::decode(p);
        // The length must be exactly the base part plus the text, with nothing after it.
        if (!answer || length != tb_msg_menu_answer::base_size + answer->text.size())
            __builtin_trap();
        std::string_view text = answer->text;
        // The text is a run of newline-terminated objects; a final piece without a newline means
        // an object was cut off.
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            if (end == std::string_view::npos)
                __builtin_trap();
            check_object(text.substr(0, end + 1));
            text.remove_prefix(end + 1);
        }
    }
}

void receive(tb_id destination, std::string_view payload) {
    std::vector<std::uint8_t> packet(tb_packet_header_size);
    std::copy(tb_packet_magic.begin(), tb_packet_magic.end(), packet.begin());
    put_id(packet, tb_off_destination, destination);
    put_id(packet, tb_off_source,
           tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0x42}, 0, 0));
    packet.insert(packet.end(), payload.begin(), payload.end());
    // Oversized payloads are cut to tb_packet_max_size before the length is written, so the length
    // field matches what is injected.
    packet.resize(std::min(packet.size(), tb_packet_max_size));
    put_u16be(packet, tb_off_length, static_cast<std::uint16_t>(packet.size()));
    put_u16be(packet, tb_off_opcode, tb_op_menu_request);
    lan.inject(tb_network_port, packet);
    tb_test::run_network(0);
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
    owner = tb_id_make_id(record.mac, tb_class_source, 0);
    menu = tb_menu_add(owner);
    tb_menu_set_window(*menu, tb_menu_window_browser);
    // One guest, so that every object is sent.
    const tb_msg_menu_request keep{
        tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0x42}, tb_class_menu, 1),
        tb_menu_window_browser, tb_menu_code_keep, 0};
    // The encoded request carries its own header; receive builds a fresh one, so only the bytes
    // after tb_packet_header_size are passed on.
    std::array<std::uint8_t, tb_msg_menu_request::size> packet{};
    keep.encode(packet);
    receive(owner,
            std::string_view(reinterpret_cast<const char *>(packet.data()) + tb_packet_header_size,
                             packet.size() - tb_packet_header_size));
}

// Up to eight texts separated by 0x1E.
std::array<std::string_view, 8> split(std::string_view rest) {
    // Missing texts stay empty and anything after an eighth separator is dropped: "a\x1eb" gives
    // "a", "b" and six empty texts.
    std::array<std::string_view, 8> texts{};
    for (auto &text : texts) {
        const std::size_t end = rest.find('\x1e');
        text = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return texts;
}

template <std::size_t N> void copy(std::array<char, N> &field, std::string_view text) {
    tb_copy_text(field, text);
}

void fill_item(std::uint32_t kind, int index, std::string_view rest) {
    const auto t = split(rest);
    tb_menu_set_item_index(*menu, index);
    auto &item = tb_menu_new_item(*menu, kind);
    tb_menu_item_set_caption(item, t[0]);
    tb_menu_item_set_action(item, t[1]);
    tb_menu_item_set_image(item, t[2]);
    tb_menu_item_set_info(item, t[3]);
    tb_menu_item_set_icon(item, t[4]);
    tb_menu_item_set_icon_action(item, t[5]);
    tb_menu_item_set_popup_action(item, t[6]);
    tb_menu_item_set_url(item, t[7]);
    // The input's length doubles as the state and, modulo 9, the player icon, so those vary with
    // the input as well.
    tb_menu_item_set_state(item, static_cast<std::int32_t>(rest.size()));
    tb_menu_choice choice{};
    choice.selected = -1;
    copy(choice.text, t[2]);
    tb_menu_item_set_choice(item, choice);
    tb_menu_player player{};
    tb_menu_player_set_line_1(player, t[0]);
    tb_menu_player_set_line_2(player, t[2]);
    tb_menu_player_set_line_3(player, t[3]);
    tb_menu_player_set_service(player, t[4]);
    tb_menu_player_set_icon(player, static_cast<unsigned>(rest.size() % 9), true);
    tb_menu_item_set_player(item, player);
    tb_menu_login login{};
    tb_menu_login_set_username(login, t[3]);
    tb_menu_login_set_password(login, t[4]);
    tb_menu_item_set_login(item, login);
    tb_menu_event event{};
    copy(event.mode, t[5]);
    copy(event.time, t[6]);
    copy(event.days, t[7]);
    tb_menu_item_set_event(item, event);
    tb_menu_slider slider{};
    copy(slider.unit, t[5]);
    tb_menu_item_set_slider(item, slider);
    tb_menu_json json;
    // Renders the item for the browser window; an empty result is allowed, but any text must be
    // one complete object.
    const std::string_view text = tb_menu_item_json(item, tb_menu_window_browser, owner, json);
    if (!text.empty())
        check_object(text);
    tb_menu_set_path(*menu, t[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // setup runs once per process; the core, the menu and its guest carry over to all later
    // inputs.
    static const bool ready = (setup(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    // The first byte picks the mode modulo 3, and its bits also choose destination, kind and
    // index: 0x26 (38) gives mode 2, kind 9 modulo tb_menu_kind_count and index 2.
    switch (data[0] % 3) {
    case 0:
        // Bit 7 addresses the request to the broadcast id instead of the menu's owner.
        receive(data[0] & 0x80 ? tb_id_broadcast() : owner, rest);
        break;
    case 1: {
        const std::vector<std::uint8_t> datagram(rest.begin(), rest.end());
        const auto answer = tb_msg_menu_answer::decode(datagram);
        // A decoded answer's text may not exceed text_max nor the bytes after off_text in the
        // datagram.
        if (answer && (answer->text.size() > tb_msg_menu_answer::text_max ||
                       answer->text.size() > datagram.size() - tb_msg_menu_answer::off_text))
            __builtin_trap();
        break;
    }
    default:
        // The kind and the index come from the first byte; index 4096 is
        // the spare slot.
        fill_item((data[0] >> 2) % tb_menu_kind_count,
                  data[0] & 0x80 ? tb_menu_item_capacity : (data[0] >> 4) & 7, rest);
        break;
    }
    // One tick lets the core queue its answers, whichever mode ran, before they are checked.
    tb_core_task(0);
    check_queued();
    return 0;
}
