// Drives the audio transport's receive path and the transmitter's request
// handling (length checks, destination, count, reply address, request list,
// resends) with arbitrary datagrams between ticks and output periods, and
// checks what leaves the audio socket: whole stream packets, at most one
// per period and five resends per tick, only to the stream's group or to
// addresses of the LAN.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio/tb_audio.hpp"
#include "audio/tb_audio_tx.hpp"
#include "core/tb_task.hpp"
#include "net/lan_sink.hpp"
#include "net/tb_msg_audio.hpp"
#include "tamber_start.hpp"

namespace {

tb_test::socket_sink lan;
std::uint32_t fake_now = 1000;
std::uint32_t fake_clock() {
    return fake_now;
}

constexpr std::array<std::uint8_t, 6> own_mac = {0x02, 0x54, 0x42, 0xD5, 0x00, 0x01};
std::array<tb_audio_tx_state *, 2> transmitters{};

// What was sent since the last check must be well formed.
void check_sent(std::size_t max_stream, std::size_t max_inserts) {
    std::size_t stream = 0;
    std::size_t inserts = 0;
    for (const auto &datagram : lan.take_sent()) {
        if (datagram.local_port != tb_audio_port)
            continue;
        const tb_packet packet{datagram.bytes};
        if (datagram.bytes.size() != tb_msg_audio_stream::size ||
            packet.length() != tb_msg_audio_stream::size || datagram.port != tb_audio_port)
            std::abort();
        bool to_group = false;
        for (const auto *tx : transmitters)
            to_group = to_group || datagram.address == tx->group;
        if (!to_group && !tb_socket_is_peer_address(datagram.address))
            std::abort();
        if (packet.opcode() == tb_op_audio_stream)
            ++stream;
        else if (packet.opcode() == tb_op_audio_insert)
            ++inserts;
        else
            std::abort();
    }
    if (stream > max_stream || inserts > max_inserts)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tb_clock_set_source(fake_clock);
    lan.install();
    tb_network_config config;
    config.address = 0x0AD50001; // 10.213.0.1
    config.netmask = 0xFFFFFF00;
    tb_device_record record;
    record.mac = own_mac;
    record.nonce = 0x11223344;
    record.version = {138, 2, 4, 9};
    tb_core_init(config, record);
    tb_audio_init();
    // Contexts live for the whole process: the transmitters are made once.
    for (std::size_t i = 0; i < transmitters.size(); ++i)
        transmitters[i] = tb_audio_tx_of(
            tb_audio_add_proc(tb_audio_tx_task, tb_id_make_id(own_mac, tb_class_source,
                                                              static_cast<std::uint8_t>(i + 1))));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Every input starts with both streams stopped.
    fake_now += tb_audio_tx_activity_ms + 1;
    tb_audio_task(fake_now);
    (void)lan.take_sent();
    for (int n = 0; n < 64 && input.remaining_bytes() > 0; ++n) {
        const auto control = input.ConsumeIntegral<std::uint8_t>();
        const auto length = input.ConsumeIntegralInRange<std::size_t>(0, tb_packet_max_size + 16);
        std::vector<std::uint8_t> datagram = input.ConsumeBytes<std::uint8_t>(length);
        // Steer a share of the inputs past the early checks.
        if (datagram.size() >= tb_msg_audio_request::base_size) {
            if (control & 1)
                tb_packet_header{tb_id_make_id(own_mac, tb_class_source, (control & 2) ? 1 : 2),
                                 tb_id_make_id(own_mac, 0, 0x42),
                                 0,
                                 0,
                                 static_cast<std::uint16_t>(datagram.size()),
                                 tb_op_audio_request}
                    .encode(datagram);
            if (control & 4)
                put_u32be(datagram, tb_msg_audio_request::off_address,
                          0x0AD50000u | input.ConsumeIntegral<std::uint8_t>());
        }
        lan.inject(tb_audio_port, datagram);
        const auto ticks = input.ConsumeIntegralInRange<int>(1, 8);
        for (int t = 0; t < ticks; ++t) {
            fake_now += (control & 8) ? input.ConsumeIntegralInRange<std::uint32_t>(0, 3000) : 1;
            tb_audio_task(fake_now);
            check_sent(0, tb_audio_tx_inserts_per_tick * transmitters.size());
        }
        if (control & 16) {
            for (auto *tx : transmitters) {
                const auto pcm = tb_audio_pcm(tb_audio_plug(&tx->plug));
                std::fill(pcm.begin(), pcm.end(), control);
                check_sent(1, 0);
            }
        }
    }
    return 0;
}
