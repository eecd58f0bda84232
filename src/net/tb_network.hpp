#pragma once
// The packet network: transmit ring (one datagram per tick, repeated packets
// three times), receive filter, duplicate suppression, fan-out to tasks.

#include <cstdint>
#include <span>

#include "core/tb_task.hpp"
#include "net/tb_socket.hpp"

constexpr std::uint16_t tb_network_port = 11246;
constexpr std::uint32_t tb_network_group = 0xEC0D0842; // 236.13.8.66
constexpr int tb_network_ring_size = 1024;
// Lines that people type, the console's and the menu clients', run only
// while fewer packets than this wait in the transmit ring: the protocol
// modules keep the rest of it. Every kind of client stops at the same mark,
// and the console's task runs before the menu server's, so a flood of
// menu lines cannot hold the ring above the mark and starve the console.
constexpr int tb_network_ring_busy = 64;

extern const tb_task_descriptor tb_network_task;

// The packet being built in the head slot, with its opcode written. The
// caller fills the payload from byte 36, then calls one of the sends.
std::span<std::uint8_t, tb_packet_max_size> tb_network_new(std::uint16_t opcode);
void tb_network_send(tb_id destination, std::size_t length);
void tb_network_send_no_rubustness(tb_id destination, std::size_t length);
bool tb_network_space_available(int n);
// True while the tasks are handed a packet that the server addressed to its
// own services and that never took the wire; false for everything received.
bool tb_network_delivering_own();
// The socket of the packet network (boot packets are sent on it directly).
tb_socket_record &tb_network_socket();
bool packet_for_me(const tb_packet &packet);
bool update_sequence(const tb_packet &packet);
void tb_opcode_print(const char *direction, const tb_packet &packet);
