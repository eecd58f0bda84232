#pragma once
// The console's sockets: the TCP listener with its accept state and
// keep-alive probe, the TCP client sockets and the UDP endpoints. Records
// 0 to 7 are TCP clients, 8 and 9 the UDP endpoints. Every socket is
// non-blocking; nothing here waits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/tb_id.hpp"

constexpr std::uint16_t tb_action_server_port = 11244;
constexpr std::array<std::uint16_t, 2> tb_action_server_udp_ports = {11244, 11245};
constexpr int tb_action_server_tcp_clients = 8;
constexpr int tb_action_server_udp_clients = 2;
constexpr int tb_action_server_clients =
    tb_action_server_tcp_clients + tb_action_server_udp_clients;
constexpr int tb_action_server_backlog = 9;
constexpr std::uint32_t tb_action_server_keep_alive_ms = 3000;

// Where the sockets open: an IPv4 address in host order (0: every
// interface) and the ports of the listener and the two UDP endpoints (0:
// any free port).
struct tb_action_server_binding {
    std::uint32_t address;
    std::array<std::uint16_t, 3> ports;
};
constexpr tb_action_server_binding tb_action_server_standard_binding = {
    0, {tb_action_server_port, tb_action_server_udp_ports[0], tb_action_server_udp_ports[1]}};

// What the console does when a TCP record changes: a new connection took
// it, it was closed, or the keep-alive probe goes out to it.
struct tb_action_server_socket_events {
    void (*opened)(int client) = nullptr;
    void (*closed)(int client) = nullptr;
    void (*probed)(int client) = nullptr;
};

// Opens the listener and the UDP endpoints, closing any opened before;
// failures are logged with the device id. Returns the bound ports in the
// order of the binding, 0 where a socket did not open.
std::array<std::uint16_t, 3>
tb_action_server_socket_open(const tb_action_server_binding &binding,
                             const tb_action_server_socket_events &events, tb_id device);

// Which sockets have something to read: the listener, then every record.
struct tb_action_server_socket_ready {
    bool listener = false;
    std::array<bool, tb_action_server_clients> clients{};
};
// One poll over every socket, so that an idle console costs a single system
// call; when the poll fails every socket counts as ready.
tb_action_server_socket_ready tb_action_server_socket_poll();

// One step of accepting: takes one pending connection into a free TCP
// record; when all are taken, probes every client and, once the keep-alive
// time is over, closes those that stayed silent and places the newcomer
// or closes it.
void tb_action_server_socket_accept(bool listener_ready);

// One read of at most the buffer's size; returns the bytes read (0: none).
// A TCP peer that closed or vanished closes its record. A UDP datagram
// makes its sender the record's peer.
std::size_t tb_action_server_socket_read(int client, std::span<std::uint8_t> buffer);
// Records that bytes wait unread, without taking them: the client is alive.
void tb_action_server_socket_notice(int client);

// A TCP record with a connection, or a UDP endpoint that has a peer.
bool tb_action_server_socket_is_open(int client);
// Sends without waiting; returns the bytes taken, 0 when the socket is full
// or the record not open. A UDP endpoint sends the bytes as one datagram
// to its peer.
std::size_t tb_action_server_socket_send(int client, std::string_view bytes);
