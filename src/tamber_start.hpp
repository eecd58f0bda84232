#pragma once
// The server's start-up wiring: what each configuration key starts, the
// LAN core with its protocol tasks, the services of the user slots, and the
// life of the process until SIGINT or SIGTERM.

#include <span>
#include <string_view>

#include "core/tb_start.hpp"
#include "net/tb_device.hpp"
#include "net/tb_socket.hpp"

// Empties the task table, opens the LAN socket, sets up the device registry
// and registers the protocol tasks in the order of packet handling.
void tb_core_init(const tb_network_config &config, const tb_device_record &device);
// Waits for a usable address on the interface, then starts the core and
// the action console and names the device after the host.
void start_tamber(std::string_view interface);
// Creates the services of the user slots the architecture key gives.
void start_services(std::string_view arch);
// The pass-2 keys of the configuration and what each starts.
std::span<const tb_start_key> tamber_start_keys();
int tamber_main(int argc, char **argv);
