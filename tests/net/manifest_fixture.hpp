#pragma once
// Manifest packets as a peer builds them, a recorder for manifest handlers,
// and a loopback pump that hands the server's own packets back to it the way
// multicast loopback does.

#include <algorithm>
#include <string>
#include <vector>

#include "net/net_fixture.hpp"
#include "net/tb_manifest.hpp"
#include "net/tb_service.hpp"

namespace tb_test {

struct manifest_answer_fields {
    tb_id service{};
    std::uint32_t key = 0;
    std::uint32_t stamp = 0;
    std::uint32_t token = 0;
    std::uint32_t chunk = 0;
    std::uint32_t total = 0;
    std::string data; // the chunk bytes written from byte 64
};

inline packet_bytes manifest_announce(std::uint16_t opcode, tb_id destination, tb_id source,
                                      tb_id service, std::uint32_t stamp) {
    if (opcode == tb_op_manifest_commit)
        return peer_packet(tb_msg_manifest_commit{service, stamp}, destination, source);
    return peer_packet(tb_msg_manifest_update{service, stamp}, destination, source);
}

inline packet_bytes manifest_request(tb_id destination, tb_id source, tb_id service,
                                     std::uint32_t key, std::uint32_t stamp, std::uint32_t token) {
    return peer_packet(tb_msg_manifest_request{service, key, stamp, token}, destination, source);
}

// An answer with the fields given; size below 1088 cuts the datagram short.
inline packet_bytes manifest_answer(tb_id destination, tb_id source,
                                    const manifest_answer_fields &f,
                                    std::size_t size = tb_msg_manifest_answer::size) {
    const tb_msg_manifest_answer answer{
        f.service,
        f.key,
        f.stamp,
        f.token,
        f.chunk,
        f.total,
        tb_bytes(reinterpret_cast<const std::uint8_t *>(f.data.data()), f.data.size())};
    auto packet = peer_packet(answer, destination, source);
    packet.resize(size);
    put_u16be(packet, tb_off_length, static_cast<std::uint16_t>(size));
    return packet;
}

inline manifest_answer_fields read_answer(const packet_bytes &packet) {
    const auto answer = tb_msg_manifest_answer::decode(packet);
    if (!answer)
        return {};
    const auto data = answer->data.first(std::min<std::size_t>(answer->chunk, answer->data.size()));
    return {answer->service,
            answer->key,
            answer->stamp,
            answer->token,
            answer->chunk,
            answer->total,
            std::string(data.begin(), data.end())};
}

inline tb_msg_manifest_request read_request(const packet_bytes &packet) {
    return tb_msg_manifest_request::decode(packet).value_or(tb_msg_manifest_request{});
}

// The stamp a commit or an update announces.
inline std::uint32_t announced_stamp(const packet_bytes &packet) {
    if (tb_packet{packet}.opcode() == tb_op_manifest_commit)
        return tb_msg_manifest_commit::decode(packet).value_or(tb_msg_manifest_commit{}).stamp;
    return tb_msg_manifest_update::decode(packet).value_or(tb_msg_manifest_update{}).stamp;
}

// Calls of a manifest handler.
struct handler_log {
    std::vector<tb_id> calls;
    static void record(void *context, tb_id id) {
        static_cast<handler_log *>(context)->calls.push_back(id);
    }
};

inline tb_id peer_service_id(std::uint8_t service_class, std::uint8_t index,
                             tb_id device = peer_device()) {
    std::array<std::uint8_t, 6> mac{};
    std::copy_n(device.bytes.begin() + 1, 6, mac.begin());
    return tb_id_make_id(mac, service_class, index);
}

// Makes a peer's service known as a remote record, as its device answer does.
inline void list_peer_services(tb_id device, const std::vector<tb_id> &ids,
                               std::uint32_t nonce = 0x55667788) {
    tb_msg_device_answer answer;
    answer.id_count = std::min(ids.size(), answer.ids.size());
    std::copy_n(ids.begin(), answer.id_count, answer.ids.begin());
    tb_service_set_device_answer(device, nonce, answer);
}

// Everything the server queued during some ticks, with helpers to pick.
struct sent_packets {
    std::vector<packet_bytes> all;

    std::vector<packet_bytes> with(std::uint16_t opcode) const {
        std::vector<packet_bytes> out;
        for (const auto &p : all)
            if (get_u16be(p, tb_off_opcode) == opcode)
                out.push_back(p);
        return out;
    }
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const auto &p : with(tb_op_syslog))
            out.push_back(syslog_text(p));
        return out;
    }
    int count_log(const std::string &text) const {
        const auto lines = logs();
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
                return line.find(text) != std::string::npos;
            }));
    }
    bool logged(const std::string &text) const { return count_log(text) > 0; }
    void append(const sent_packets &more) {
        all.insert(all.end(), more.all.begin(), more.all.end());
    }
};

class ManifestFixture : public NetFixture {
  protected:
    static sent_packets take_sent() {
        sent_packets sent;
        sent.all = take();
        return sent;
    }

    // Runs ms of ticks; every packet the server sends to itself or to all is
    // handed back to it at once, as multicast loopback does.
    static sent_packets pump(std::uint32_t ms) {
        sent_packets sent;
        for (std::uint32_t t = 0; t < ms; t += 3) {
            run_ms(3);
            for (auto &packet : take()) {
                if (loops_back(packet))
                    receive(packet);
                sent.all.push_back(std::move(packet));
            }
        }
        return sent;
    }
};

} // namespace tb_test
