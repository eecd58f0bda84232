#pragma once
// UDP sockets of the LAN protocol and the audio transport: protocol magic on
// send, magic filter on receive, repair of a socket gone bad.

#include <cstdint>
#include <span>

#include "core/tb_wire.hpp"

struct tb_network_config {
    std::uint32_t address = 0; // IPv4, host order
    std::uint32_t zero1 = 0;
    std::uint32_t netmask = 0; // host order
    std::uint32_t broadcast = 0;
    std::uint32_t zero2 = 0;
};

struct tb_socket_record {
    int descriptor = -1;
    int port = 0;
    std::uint32_t group = 0; // host order, 0: none joined
};

// Stands in for the operating system under every socket of this layer:
// while one is installed, sockets open without a descriptor, sends go to it
// with their destination and receives read what it hands out; nothing
// reaches the network. Each call names the local port of the socket, so one
// sink serves the packet network and the audio transport alike. A null
// member does nothing (sends are dropped, nothing is received).
struct tb_socket_sink {
    void *context = nullptr;
    // A datagram sent from the socket bound to local_port to address:port.
    void (*send)(void *context, int local_port, std::uint32_t address, int port,
                 tb_bytes datagram) = nullptr;
    // The next datagram for the socket bound to local_port, empty when none
    // waits; its bytes stay valid until the next call.
    tb_bytes (*receive)(void *context, int local_port) = nullptr;
    // A packet of the socket bound to local_port that was handed to the
    // server's own tasks without the socket (its destination is the server
    // itself). The server without a sink keeps no record of these.
    void (*local)(void *context, int local_port, tb_bytes packet) = nullptr;
};

// Installs the sink (nullptr: the operating system again). Tests install
// one before the core opens its sockets; the server never does.
void tb_socket_set_sink(const tb_socket_sink *sink);
// Tells the installed sink, if any, of a packet that went straight to the
// server's own tasks instead of through the socket.
void tb_socket_note_local(const tb_socket_record &socket, tb_bytes packet);

tb_network_config *tb_socket_init(const tb_network_config &config);
const tb_network_config &tb_socket_config();
// True when a device of the LAN may have this address, so that the server
// may send to it alone: a unicast address of the server's own subnet, not
// the subnet's network or broadcast address, not the server's own. Devices
// name their addresses in packets anyone can forge; nothing is sent to an
// address that fails this.
bool tb_socket_is_peer_address(std::uint32_t address);
int tb_socket_open(tb_socket_record &socket, int port);
void tb_socket_close(tb_socket_record &socket);
int tb_socket_join(tb_socket_record &socket, std::uint32_t group);
// Sends the packet's length-field bytes (36..1316, else refused with -1).
long tb_socket_send(tb_socket_record &socket, std::uint32_t address, int port,
                    std::span<std::uint8_t> packet);
// Reads one datagram without waiting; returns it when its magic is right,
// empty when nothing (usable) was read. The bytes are in buffer, or where
// the sink keeps them, and stay valid until the next read.
tb_bytes tb_socket_recv(tb_socket_record &socket,
                        std::span<std::uint8_t, tb_packet_max_size> buffer);
