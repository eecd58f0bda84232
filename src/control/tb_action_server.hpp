#pragma once
// The action console: a plain-text console on TCP 11244 (8 clients) and on
// UDP 11244 and 11245. Every line is an action string sent into the system
// with the client's own id, with a few shortcuts, a help page, incremental
// device and service lists and an optional live feed of status strings.
// Its parts: the texts (tb_action_server_text), the sockets and accepting
// (tb_action_server_socket) and the output to each client
// (tb_action_server_output).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "control/tb_action_server_socket.hpp"
#include "control/tb_action_server_text.hpp"
#include "core/tb_task.hpp"

constexpr std::size_t tb_action_server_read_size = 1024;
constexpr std::size_t tb_action_server_line_max = 1023; // characters kept of one line

// The task's state block: what start-up hands the console after adding the
// task. The sockets open at the first tick, with the binding found here,
// and their ports are written back (0 where a socket did not open). An
// empty help page means none is set.
struct tb_action_server_state {
    std::span<const std::string_view> help_page;
    tb_action_server_binding binding;
    std::array<std::uint16_t, 3> bound_ports;
};

extern const tb_task_descriptor tb_action_server_task;

// The page start-up hands the console.
std::span<const std::string_view, tb_action_server_help_lines> tb_action_server_help_page();

// Line assembly: CR ends a line, other bytes below 0x20 are dropped, the
// line keeps its first 1023 characters. The procedure gets the complete
// line and, once per line, the first byte that did not fit. Consumes bytes
// up to and including the first CR (so one line at a time) or all of them;
// returns the number consumed.
struct tb_action_server_line {
    std::array<char, tb_action_server_line_max + 1> text{};
    std::size_t length = 0;
    bool overflow = false;
};
enum class tb_action_server_input { line, overflow };
using tb_action_server_line_proc = void (*)(void *context, tb_action_server_input input,
                                            std::string_view line);
std::size_t tb_action_server_assemble(tb_action_server_line &line,
                                      std::span<const std::uint8_t> bytes,
                                      tb_action_server_line_proc procedure, void *context);

// The action a complete line stands for; no value for an empty line (the
// greeting is sent again). Only the first character selects a shortcut.
std::optional<std::string_view> tb_action_server_line_action(std::string_view line);
