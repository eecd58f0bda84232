/*
 * Wraps UDP sockets for the LAN protocol: opening binds a non-blocking socket that may broadcast,
 * joining swaps its single multicast group, sending stamps the protocol magic and sends the
 * header's length, and receiving drops datagrams without the magic. Every call checks the atomic
 * sink pointer afresh and, when one is installed, talks to it instead of the operating system, so
 * a sink is expected to be in place before sockets are opened. One stored configuration backs the
 * peer-address check.
 */
#include "net/tb_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {
tb_network_config tb_socket;
// Read by the system thread and the audio threads alike.
std::atomic<const tb_socket_sink *> socket_sink{nullptr};

bool has_magic(tb_bytes datagram) {
    return datagram.size() >= tb_packet_magic.size() &&
           std::equal(tb_packet_magic.begin(), tb_packet_magic.end(), datagram.begin());
}
} // namespace

void tb_socket_set_sink(const tb_socket_sink *sink) {
    socket_sink.store(sink);
}

void tb_socket_note_local(const tb_socket_record &socket, tb_bytes packet) {
    if (const tb_socket_sink *sink = socket_sink.load()) {
        if (sink->local)
            sink->local(sink->context, socket.port, packet);
    }
}

tb_network_config *tb_socket_init(const tb_network_config &config) {
    tb_socket = config;
    tb_socket.zero1 = 0;
    tb_socket.zero2 = 0;
    tb_socket.broadcast = config.address | ~config.netmask;
    return &tb_socket;
}

const tb_network_config &tb_socket_config() {
    return tb_socket;
}

bool tb_socket_is_peer_address(std::uint32_t address) {
    const bool any = (address >> 24) == 0;                    // 0.0.0.0/8
    const bool multicast_or_broadcast = (address >> 29) == 7; // 224.0.0.0/3
    if (any || multicast_or_broadcast || address == tb_socket.address)
        return false;
    const std::uint32_t mask = tb_socket.netmask;
    if ((address & mask) != (tb_socket.address & mask))
        return false;
    // A subnet of two addresses (/31) has neither network nor broadcast address.
    const std::uint32_t host = address & ~mask;
    return ~mask <= 1 || (host != 0 && host != ~mask);
}

// Under a sink only the port is kept, since sink calls name sockets by it. Otherwise the socket
// listens on every interface, never blocks, and sends multicast with a TTL of 1 and loopback on.
int tb_socket_open(tb_socket_record &socket, int port) {
    if (socket_sink.load()) {
        socket.descriptor = -1;
        socket.port = port;
        return 0;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    socket.descriptor = fd;
    if (fd < 0)
        return fd;
    socket.port = port;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    (void)::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    const unsigned char loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    const unsigned char ttl = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    return fd;
}

void tb_socket_close(tb_socket_record &socket) {
    if (socket.descriptor >= 0)
        ::close(socket.descriptor);
    socket.descriptor = -1;
}

int tb_socket_join(tb_socket_record &socket, std::uint32_t group) {
    if (socket_sink.load()) {
        socket.group = group;
        return 0;
    }
    // The old group is dropped first, so through this call a socket holds at most one group; group
    // 0 only leaves.
    if (socket.group != 0) {
        ip_mreq leave{};
        leave.imr_multiaddr.s_addr = htonl(socket.group);
        leave.imr_interface.s_addr = htonl(INADDR_ANY);
        setsockopt(socket.descriptor, IPPROTO_IP, IP_DROP_MEMBERSHIP, &leave, sizeof leave);
    }
    socket.group = group;
    if (group == 0)
        return 0;
    ip_mreq join{};
    join.imr_multiaddr.s_addr = htonl(group);
    join.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(socket.descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
}

long tb_socket_send(tb_socket_record &socket, std::uint32_t address, int port,
                    std::span<std::uint8_t> packet) {
    if (packet.size() < tb_packet_header_size)
        return -1;
    // The magic is written into the caller's buffer before the length check, so a refused packet
    // still carries it.
    std::copy(tb_packet_magic.begin(), tb_packet_magic.end(), packet.begin());
    // The length comes from the header field, not the span: a 2000-byte buffer whose field says
    // 100 sends 100 bytes.
    const std::size_t length = get_u16be(packet, tb_off_length);
    if (length < tb_packet_header_size || length > tb_packet_max_size || length > packet.size())
        return -1;
    if (const tb_socket_sink *sink = socket_sink.load()) {
        if (sink->send)
            sink->send(sink->context, socket.port, address, port, packet.first(length));
        return static_cast<long>(length);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    const ssize_t sent = ::sendto(socket.descriptor, packet.data(), length, 0,
                                  reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent != -1)
        return sent;
    // A socket that went bad (closed from outside, interface reset) is
    // reopened and rejoined; the packet itself is left to the repetition.
    int error = ENOTCONN;
    socklen_t len = sizeof error;
    // A failed SO_ERROR read counts as ENOTCONN, so the socket is rebuilt; any other pending error
    // comes back as its positive errno value.
    if (getsockopt(socket.descriptor, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        error = ENOTCONN;
    if (error != ENOTCONN)
        return error;
    const std::uint32_t group = socket.group;
    tb_socket_close(socket);
    tb_socket_open(socket, socket.port);
    // Zeroed so the join does not first drop membership on the new descriptor; the join's result
    // is returned, not a byte count.
    socket.group = 0;
    return tb_socket_join(socket, group);
}

tb_bytes tb_socket_recv(tb_socket_record &socket,
                        std::span<std::uint8_t, tb_packet_max_size> buffer) {
    for (;;) {
        tb_bytes datagram;
        if (const tb_socket_sink *sink = socket_sink.load()) {
            if (sink->receive)
                datagram = sink->receive(sink->context, socket.port);
            // Sink datagrams are cut to the packet maximum, as the buffer size does for real
            // sockets.
            datagram = datagram.first(std::min(datagram.size(), tb_packet_max_size));
        } else {
            if (socket.descriptor < 0)
                return {};
            const ssize_t n = ::recv(socket.descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0)
                datagram = tb_bytes(buffer.data(), static_cast<std::size_t>(n));
        }
        if (datagram.empty())
            return {};
        if (has_magic(datagram))
            return datagram;
        // Wrong magic: dropped, the next datagram is read.
    }
}
