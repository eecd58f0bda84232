#pragma once
// The LAN core without a network, for unit tests and fuzz targets: a socket
// sink that keeps every datagram the server sends (with its destination),
// and every packet the network hands to the server's own tasks without the
// socket (marked local), and hands the server the datagrams a test injects, each in a buffer of
// exactly its size so that a read past the received bytes is caught by the
// sanitizers; and helpers that run the packet network over it.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "net/tb_network.hpp"
#include "net/tb_socket.hpp"

namespace tb_test {

using packet_bytes = std::vector<std::uint8_t>;

struct sent_datagram {
    int local_port = 0;        // the socket it left from
    std::uint32_t address = 0; // its destination, host order
    int port = 0;
    packet_bytes bytes;
    bool local = false; // handed to the server's own tasks, never on the wire
};

class socket_sink {
  public:
    socket_sink() = default;
    socket_sink(const socket_sink &) = delete;
    socket_sink &operator=(const socket_sink &) = delete;

    // Empties the sink and puts it under every socket.
    void install() {
        clear();
        tb_socket_set_sink(&sink_);
    }
    void remove() { tb_socket_set_sink(nullptr); }
    void clear() {
        inbox_.clear();
        sent_.clear();
        current_.reset();
    }

    // Queues a datagram for the socket bound to local_port.
    void inject(int local_port, tb_bytes datagram) {
        inbox_[local_port].emplace_back(datagram.begin(), datagram.end());
    }

    // Every datagram sent since the last call, each copy of a repeated
    // packet included, and every local delivery, in the order they left.
    std::vector<sent_datagram> take_sent() { return std::exchange(sent_, {}); }

  private:
    static void on_send(void *context, int local_port, std::uint32_t address, int port,
                        tb_bytes datagram) {
        static_cast<socket_sink *>(context)->sent_.push_back(
            {local_port, address, port, packet_bytes(datagram.begin(), datagram.end())});
    }

    static void on_local(void *context, int local_port, tb_bytes packet) {
        static_cast<socket_sink *>(context)->sent_.push_back(
            {local_port, 0, 0, packet_bytes(packet.begin(), packet.end()), true});
    }

    static tb_bytes on_receive(void *context, int local_port) {
        auto &self = *static_cast<socket_sink *>(context);
        auto &queue = self.inbox_[local_port];
        if (queue.empty())
            return {};
        const packet_bytes datagram = std::move(queue.front());
        queue.pop_front();
        self.current_ = std::make_unique<std::uint8_t[]>(datagram.size());
        std::copy(datagram.begin(), datagram.end(), self.current_.get());
        return {self.current_.get(), datagram.size()};
    }

    std::map<int, std::deque<packet_bytes>> inbox_;
    std::vector<sent_datagram> sent_;
    std::unique_ptr<std::uint8_t[]> current_; // the datagram handed out last
    tb_socket_sink sink_{this, on_send, on_receive, on_local};
};

// One network tick: reads every injected datagram (handing the accepted ones
// to the tasks), then sends one datagram of the transmit ring.
inline void run_network(std::uint32_t tick_ms) {
    tb_network_task.task_proc(nullptr, tick_ms);
}

// Runs the network until its transmit ring is empty.
inline void drain_network(std::uint32_t tick_ms) {
    // Three sends per repeated packet, and room for what the ticks queue.
    for (int i = 0;
         i < 4 * tb_network_ring_size && !tb_network_space_available(tb_network_ring_size - 1); ++i)
        run_network(tick_ms);
}

// Whether multicast loopback brings a packet the server sent back to it:
// only packets to all devices. Those to the server's own services never
// take the wire (the network hands them to its tasks itself), and a peer's
// are not for the server.
inline bool loops_back(const packet_bytes &packet) {
    return packet.size() >= tb_packet_header_size &&
           tb_id_compare_device(get_id(packet, tb_off_destination), tb_id_broadcast());
}

// The packets the packet network sent, each once: those sent on its socket
// (the copies of a repeated packet leave one after the other and are alike)
// and those it handed to the server's own tasks.
inline std::vector<packet_bytes> lan_packets(std::vector<sent_datagram> sent) {
    std::vector<packet_bytes> packets;
    for (auto &datagram : sent) {
        if (datagram.local_port != tb_network_port)
            continue;
        const bool repeated = tb_packet{datagram.bytes}.sequence() != 0;
        if (repeated && !packets.empty() && packets.back() == datagram.bytes)
            continue;
        packets.push_back(std::move(datagram.bytes));
    }
    return packets;
}

} // namespace tb_test
