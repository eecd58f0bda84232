#include "server/boot_server.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "core/tb_fd.hpp"
#include "core/tb_syslog.hpp"
#include "net/tb_device.hpp"
#include "net/tb_msg_boot.hpp"
#include "net/tb_msg_device.hpp"
#include "net/tb_network.hpp"
#include "net/tb_socket.hpp"

namespace {

// The type byte of an erased (or missing) image: such an image updates nothing.
constexpr std::uint8_t no_image_type = 0xFF;

constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr auto crc_table = make_crc_table();

void load_firmware(tb_boot_server_state &state, std::string_view path) {
    state.image.fill(0xFF);
    const std::string name(path);
    tb_file file(std::fopen(name.c_str(), "rb"));
    if (file)
        std::fread(state.image.data(), 1, state.image.size(), file.get());
    else
        tb_syslog_warning("load_firmware", tb_device_own_id(), "firmware file not readable");
    const std::uint16_t crc = compute_crc(
        std::span(state.image).subspan(tb_boot_app_start, tb_boot_crc_offset - tb_boot_app_start));
    put_u16be(state.image, tb_boot_crc_offset, crc);
    std::copy_n(state.image.begin() + tb_boot_version_offset, state.version.size(),
                state.version.begin());
}

// Sends a message at once on the packet network's socket, outside the
// transmit ring: unrepeated and to all, whatever address it goes to.
template <typename Msg> void send_direct(std::uint32_t address, const Msg &msg) {
    std::array<std::uint8_t, tb_packet_max_size> packet{};
    const std::size_t length = msg.encode(packet);
    const tb_packet_header header{tb_id_broadcast(),
                                  tb_device_own_id(),
                                  tb_device_own_nonce(),
                                  0,
                                  static_cast<std::uint16_t>(length),
                                  msg.opcode};
    header.encode(packet);
    tb_socket_send(tb_network_socket(), address, tb_network_port, std::span(packet).first(length));
}

void handle_device_answer(const tb_boot_server_state &state, const tb_packet &packet) {
    // Only the address and the version are needed, so a short answer that
    // holds them is enough.
    const auto answer = tb_msg_device_answer::decode_head(packet.bytes);
    if (!answer)
        return;
    const std::uint32_t address = answer->address;
    if (!tb_socket_is_peer_address(address) || !compare_version(state.version, answer->version))
        return;
    send_direct(address, tb_msg_boot_command{tb_msg_boot_command::enter_loader});
}

void handle_boot_request(const tb_boot_server_state &state, const tb_packet &packet) {
    const auto request = tb_msg_boot_request::decode(packet.bytes);
    if (!request)
        return;
    const std::uint32_t address = request->address;
    const std::uint16_t type = request->type;
    const std::uint16_t length = request->length;
    const std::uint32_t offset = request->offset;
    // The request names its own reply address: a forged one must not make
    // the server send a firmware block anywhere but to a device of its LAN.
    if (!tb_socket_is_peer_address(address) || state.version[0] == no_image_type ||
        type != state.version[0])
        return;
    // A block that is empty, longer than 1024 bytes or not wholly inside the
    // image is not answered rather than cut: a shorter block than the one
    // asked for could be taken for it, and an unanswered loader asks again.
    if (length == 0 || length > tb_msg_boot_answer::block_max ||
        std::uint64_t{offset} + length > tb_boot_image_size)
        return;
    send_direct(address, tb_msg_boot_answer{tb_socket_config().address, type, length, offset,
                                            tb_bytes(state.image).subspan(offset, length)});
}

void exec_proc(void *block, const tb_packet &packet) {
    if (!block)
        return;
    const auto &state = *static_cast<const tb_boot_server_state *>(block);
    switch (packet.opcode()) {
    case tb_op_device_answer:
        handle_device_answer(state, packet);
        break;
    case tb_op_boot_request:
        handle_boot_request(state, packet);
        break;
    default:
        break;
    }
}

} // namespace

const tb_task_descriptor tb_boot_server_task = {
    .size = sizeof(tb_boot_server_state),
    .init_proc = nullptr,
    .task_proc = nullptr,
    .exec_proc = exec_proc,
};

tb_boot_server_state *start_boot_server(std::string_view path) {
    auto *state = tb_task_add_state<tb_boot_server_state>(tb_boot_server_task, tb_device_own_id());
    if (state)
        tb_boot_server_setup(*state, path);
    return state;
}

void tb_boot_server_setup(tb_boot_server_state &state, std::string_view path) {
    load_firmware(state, path);
}

std::uint16_t compute_crc(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : data)
        crc = static_cast<std::uint16_t>((crc << 8) ^ crc_table[((crc >> 8) ^ byte) & 0xFF]);
    return crc;
}

bool compare_version(const tb_boot_version &image_version, const tb_boot_version &device_version) {
    if (image_version[0] == no_image_type || device_version[0] != image_version[0])
        return false;
    if (device_version[1] != image_version[1])
        return true;
    if (device_version[2] != image_version[2])
        return device_version[2] < image_version[2];
    return device_version[3] < image_version[3];
}
