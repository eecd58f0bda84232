#pragma once
// Discovery of menu servers: a client broadcasts the request text on UDP
// 11224 and every server answers with its own IPv4 address, after a delay
// of 100 ms per connected client, so that the least busy server answers
// first.

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "core/tb_id.hpp"
#include "core/tb_task.hpp"
#include "menu/tb_menu_server.hpp"

constexpr std::uint16_t tb_menu_beacon_port = 11224;
constexpr std::string_view tb_menu_beacon_request_text = "KESTOR:DISCOVER:REQUEST";
constexpr std::string_view tb_menu_beacon_answer_text = "KESTOR:DISCOVER:ANSWER:";
constexpr std::uint32_t tb_menu_beacon_delay_ms = 100; // per connected client

// Where the socket opens: an IPv4 address in host order (0: every
// interface) and a port (0: any free port, for tests).
struct tb_menu_beacon_binding {
    std::uint32_t address = INADDR_ANY;
    std::uint16_t port = tb_menu_beacon_port;
};

extern const tb_task_descriptor tb_menu_beacon_task;

// Opens the socket and adds the task with the device's id; the server's
// record gives the number of connected clients. Returns the bound port, 0
// when the socket did not open (logged).
std::uint16_t tb_menu_beacon_add(tb_id device, const tb_menu_server &server,
                                 const tb_menu_beacon_binding &binding = {});

// True when the datagram is exactly the request text, no more, no less.
bool tb_menu_beacon_is_request(std::span<const std::uint8_t> datagram);
