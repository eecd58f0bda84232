#pragma once
// Runs the LAN core over a socket sink: tasks registered as at start-up,
// peers' packets received through the socket, what the server sends taken
// from the sink, and a clock the test steps by hand.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/tb_core.hpp"
#include "core/tb_task.hpp"
#include "net/lan_sink.hpp"
#include "net/tb_device.hpp"
#include "net/tb_msg_syslog.hpp"
#include "net/tb_network.hpp"
#include "tamber_start.hpp"

namespace tb_test {

inline std::uint32_t fake_now = 1000;
inline std::uint32_t fake_clock() {
    return fake_now;
}

inline tb_device_record test_device_record() {
    tb_device_record record;
    record.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    record.nonce = 0x11223344;
    record.version = {138, 2, 4, 9};
    const std::string url = "http://10.213.0.1/tamber/";
    std::copy(url.begin(), url.end(), record.url.begin());
    return record;
}

// A datagram with a peer's header and a zeroed payload of length - 36 bytes;
// for packets broken on purpose, the bytes are then changed by hand.
inline packet_bytes make_packet(std::uint16_t opcode, tb_id destination, tb_id source,
                                std::size_t length, std::uint32_t sequence = 0,
                                std::uint32_t nonce = 0x55667788) {
    packet_bytes packet(std::max(length, tb_packet_header_size), 0);
    tb_packet_header{destination, source, nonce, sequence, static_cast<std::uint16_t>(length),
                     opcode}
        .encode(packet);
    packet.resize(length);
    return packet;
}

// A message as a peer sends it: its codec's payload behind the peer's header.
template <typename Msg>
packet_bytes peer_packet(const Msg &msg, tb_id destination, tb_id source,
                         std::uint32_t sequence = 0, std::uint32_t nonce = 0x55667788) {
    packet_bytes packet(tb_packet_max_size, 0);
    const std::size_t length = msg.encode(packet);
    packet.resize(length);
    tb_packet_header{destination, source, nonce, sequence, static_cast<std::uint16_t>(length),
                     msg.opcode}
        .encode(packet);
    return packet;
}

// A parameterised case's name for the test list: its description in
// CamelCase ("chunk length 0" gives ChunkLength0).
inline std::string case_name(std::string_view what) {
    std::string name;
    bool word_start = true;
    for (const char c : what) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) {
            word_start = true;
            continue;
        }
        name += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        word_start = false;
    }
    return name;
}

// The text of a syslog packet.
inline std::string syslog_text(const packet_bytes &packet) {
    const auto syslog = tb_msg_syslog::decode(packet);
    return syslog ? std::string(syslog->text) : std::string();
}

inline tb_id peer_device(std::uint8_t last = 0x42) {
    const std::array<std::uint8_t, 6> mac = {0x02, 0x00, 0x00, 0x00, 0x00, last};
    return tb_id_make_id(mac, 0, 0);
}

// The sink under the sockets of every test of the process.
inline socket_sink lan;

class NetFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_now = 1000;
        tb_clock_set_source(fake_clock);
        lan.install();
        tb_network_config config;
        config.address = 0x0AD50001; // 10.213.0.1
        config.netmask = 0xFFFFFF00;
        tb_core_init(config, test_device_record());
        (void)take();
    }

    void TearDown() override {
        lan.remove();
        tb_clock_set_source(nullptr);
    }

    // A datagram from the LAN, read and handled at once (the network's tick
    // also sends the next datagram of its ring).
    static void receive(const packet_bytes &packet) {
        lan.inject(tb_network_port, packet);
        run_network(fake_now);
    }

    // Runs the network until its ring is empty and returns every packet it
    // sent since the last call, each once.
    static std::vector<packet_bytes> take() {
        drain_network(fake_now);
        return lan_packets(lan.take_sent());
    }

    static std::vector<packet_bytes> take(std::uint16_t opcode) {
        std::vector<packet_bytes> matching;
        for (auto &packet : take())
            if (get_u16be(packet, tb_off_opcode) == opcode)
                matching.push_back(std::move(packet));
        return matching;
    }

    // Advances the clock by ms in 3 ms ticks, running the task table.
    static void run_ms(std::uint32_t ms) {
        for (std::uint32_t t = 0; t < ms; t += 3) {
            fake_now += 3;
            tb_core_task(fake_now);
        }
    }

    static std::string syslog_text(const packet_bytes &packet) {
        return tb_test::syslog_text(packet);
    }
};

} // namespace tb_test
