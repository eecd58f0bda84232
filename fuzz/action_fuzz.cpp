// The action grammar and the action and status packet handlers. The first
// input byte picks what the rest is: a text sent with tb_action_send_ex
// (pieces, targets, lookups, zones), a command tokenised into a small
// buffer, or the payload of an action or status answer packet received from
// the LAN. Every packet the core queues is checked against its length rules.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/tb_core.hpp"
#include "net/lan_sink.hpp"
#include "net/tb_action.hpp"
#include "net/tb_network.hpp"
#include "net/tb_service.hpp"
#include "net/tb_status.hpp"
#include "tamber_start.hpp"

namespace {

// Captures every datagram the core sends and lets receive inject datagrams, once setup has
// installed it.
tb_test::socket_sink lan;
// Set once in setup and then used both as the procedures' service ids and as the ids in the fuzzed
// texts and packets.
tb_id user{};
tb_id room{};

// Replies, forwards or ignores according to the first token, so that every
// reply path sees texts from the input.
void action_proc(void *, std::span<const tb_id, 4> ids, const tb_action_tokens &tokens) {
    // Each token must end in a NUL byte just past its last character, so that verbs and texts can
    // be passed on as C strings.
    for (const auto &token : tokens)
        if (token.data()[token.size()] != '\0')
            __builtin_trap();
    const std::string_view verb = tokens[0];
    if (verb == "ok")
        tb_action_ok();
    else if (verb == "w")
        tb_action_warning(tokens[1]);
    else if (verb == "e")
        tb_action_error(tokens[1]);
    else if (verb == "f")
        tb_action_forward(tb_action_ids{room, ids[tb_action_sender], ids[2], ids[3]});
    else if (verb == "s")
        tb_action_send_ex(ids, tokens[1]);
    else if (verb == "x")
        (void)tb_action_escape(tokens[1]);
}

// Echoes the received text back as a status answer from the same id, so that a text near the wire
// limit goes through the status sender's length handling.
void status_proc(void *, tb_id id, const char *text, std::uint32_t) {
    if (text && std::string_view(text).size() > tb_status_wire_max)
        __builtin_trap();
    tb_status_start(id);
    tb_status_printf("%s", text ? text : "");
    tb_status_send(nullptr, 0);
}

// Gives the services aliases, zones and masks so that the lookups and zone targets in fuzzed texts
// can match a service, and registers action_proc on user, room and broadcast and status_proc on
// broadcast.
void setup() {
    lan.install();
    tb_device_record record;
    record.mac = {0x02, 0, 0, 0, 0, 0x01};
    record.nonce = 1;
    tb_network_config config;
    config.address = 0x0AD50001;
    tb_core_init(config, record);

    user = tb_service_register_class(tb_class_user, "user");
    room = tb_service_register_class(tb_class_room, "room");
    const tb_id source = tb_service_register_class(tb_class_source, "server");
    tb_service_set_alias(user, "anna");
    tb_service_set_alias(room, "kitchen");
    tb_service_set_zone(room, "0101");
    tb_service_set_zone(user, "1");
    tb_service_set_mask(user, "11");
    tb_service_set_mask(source, "01");
    tb_action_add_proc(action_proc, nullptr, user);
    tb_action_add_proc(action_proc, nullptr, room);
    tb_action_add_proc(action_proc, nullptr, tb_id_broadcast());
    tb_status_add_proc(status_proc, nullptr, tb_id_broadcast());
}

// Only action and status answer packets are decoded; any other opcode is checked just for a header
// length equal to its size and no larger than tb_packet_max_size.
void check_queued() {
    tb_test::drain_network(0);
    for (const auto &p : tb_test::lan_packets(lan.take_sent())) {
        const std::size_t length = get_u16be(p, tb_off_length);
        if (length != p.size() || length > tb_packet_max_size)
            __builtin_trap();
        const std::uint16_t opcode = get_u16be(p, tb_off_opcode);
        if (opcode == tb_op_action) {
            const auto action = tb_msg_action::decode(p);
            if (!action || action->text.size() > tb_action_text_max ||
                length != tb_msg_action::base_size + action->text.size())
                __builtin_trap();
        } else if (opcode == tb_op_status_answer) {
            const auto answer = tb_msg_status_answer::decode(p);
            if (!answer || answer->text.size() > tb_status_text_max ||
                length != tb_msg_status_answer::base_size + answer->text.size())
                __builtin_trap();
        }
    }
}

// Builds a whole packet with a fixed foreign source id in front of the payload, so the core takes
// it as coming from another device on the LAN.
void receive(std::uint16_t opcode, tb_id destination, std::string_view payload) {
    std::vector<std::uint8_t> packet(tb_packet_header_size);
    std::copy(tb_packet_magic.begin(), tb_packet_magic.end(), packet.begin());
    put_id(packet, tb_off_destination, destination);
    put_id(packet, tb_off_source,
           tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0x42}, 0, 0));
    packet.insert(packet.end(), payload.begin(), payload.end());
    // Length and opcode are written after the cut. For example, a payload that would give
    // tb_packet_max_size + 10 bytes is cut to tb_packet_max_size, and the length field then says
    // tb_packet_max_size.
    packet.resize(std::min(packet.size(), tb_packet_max_size));
    put_u16be(packet, tb_off_length, static_cast<std::uint16_t>(packet.size()));
    put_u16be(packet, tb_off_opcode, opcode);
    lan.inject(tb_network_port, packet);
    tb_test::run_network(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The static initialiser runs setup exactly once per process, on the first input.
    static const bool ready = (setup(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    // Values 0 to 4 pick the mode, and bits 0x80 and 0x40 of the same byte steer cases 2 and 4.
    // For example, 0xC5 is 197, and 197 % 5 is 2, so it sends a raw action packet to broadcast.
    switch (data[0] % 5) {
    case 0:
        tb_action_send_ex(tb_action_ids{user, room, tb_id_unknown(), user}, rest);
        break;
    case 1: {
        // The buffer is small on purpose, so long commands must be cut by tb_action_tokenize
        // rather than written past its end.
        std::array<char, 16> buffer{};
        tb_action_tokens tokens;
        const std::size_t n = tb_action_tokenize(rest, buffer, tokens);
        if (n > tb_action_token_count)
            __builtin_trap();
        for (std::size_t i = 0; i < n; ++i) {
            const auto *end = tokens[i].data() + tokens[i].size();
            // The end is checked strictly below the buffer's end, so each token's NUL terminator
            // must also lie inside the buffer.
            if (tokens[i].data() < buffer.data() || end >= buffer.data() + buffer.size() ||
                *end != '\0')
                __builtin_trap();
        }
        break;
    }
    case 2: {
        // Either the raw payload (short or lying packets) or a well-formed
        // id set in front of the text, so that the procedures are reached.
        const tb_id target = data[0] & 0x80 ? tb_id_broadcast() : room;
        if (data[0] & 0x40) {
            receive(tb_op_action, target, rest);
            break;
        }
        // The message is encoded into a packet of the largest size, trimmed to the encoded length,
        // and then only the bytes from tb_off_payload on are passed, because receive writes its
        // own header.
        std::vector<std::uint8_t> packet(tb_packet_max_size);
        packet.resize(
            tb_msg_action{{target, user, tb_id_unknown(), tb_id_unknown()}, rest}.encode(packet));
        receive(tb_op_action, target, std::string(packet.begin() + tb_off_payload, packet.end()));
        break;
    }
    case 3:
        receive(tb_op_status_answer, tb_id_broadcast(), rest);
        break;
    default:
        receive(tb_op_status_request, data[0] & 0x80 ? tb_id_broadcast() : user, rest);
        break;
    }
    // Lets the core process what the handlers queued, so that check_queued sees the replies
    // produced by this input.
    tb_core_task(0);
    check_queued();
    return 0;
}
