#pragma once
// The web server: serves the web panel's files from one folder over HTTP
// and makes every WebSocket on tb_web_server_menu_path a menu client,
// exactly like a TCP connection to the menu server: the same 32 slots, one
// action line per text message in, one menu object per text message out.
// Its sockets are driven without threads: the task polls them every tick
// and never waits.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tb_id.hpp"
#include "core/tb_task.hpp"
#include "menu/tb_menu_server.hpp"

constexpr std::uint16_t tb_web_server_port = 8080;
constexpr std::string_view tb_web_server_menu_path = "/menu";
// HTTP and WebSocket connections at once; more are closed at once. Room
// for every menu slot and a panel's file requests besides.
constexpr std::size_t tb_web_server_sessions = 64;
// A client message longer than this closes its connection: a menu line
// is at most 255 characters.
constexpr std::size_t tb_web_server_message_max = 4096;
// Messages leave only when the tick polls the connections. A panel is held
// to the menu client's bound by what its socket has not taken after a poll,
// as a TCP client is after a send; until then a burst the server gathered
// in one slow tick may hold up to this many bytes, so that a reading panel
// is not closed for it.
constexpr std::size_t tb_web_server_backlog_max = 4 * tb_menu_server_backlog_max;
// Bytes of a request's head (line and fields); more is a bad request.
constexpr std::size_t tb_web_server_header_max = 8192;
// The close codes a panel is told when the server ends its WebSocket: a
// newer connection from the same address took its slot, or every slot is
// held by a client that answered the probe. Other ends come without a code.
constexpr std::uint16_t tb_web_server_close_replaced = 4001;
constexpr std::uint16_t tb_web_server_close_full = 1013; // "try again later"
// The longest wait for the panel's answer to a close frame.
constexpr std::uint32_t tb_web_server_close_ms = 1000;
// An HTTP connection that sends no complete request for this long is closed.
constexpr std::uint32_t tb_web_server_idle_ms = 30000;

struct tb_web_server_binding {
    std::uint32_t address = INADDR_ANY;      // host order; 0: every interface
    std::uint16_t port = tb_web_server_port; // 0: any free port, for tests
    std::string root;                        // the panel's folder
};

extern const tb_task_descriptor tb_web_server_task;

// Opens the listener, resolves the folder and adds the task with the
// device's id. Needs the menu server. False (with an error in the syslog)
// when the port or the folder cannot be opened; the task is not added then.
bool tb_web_server_add(tb_id device, const tb_web_server_binding &binding);
// The port the listener got; 0 when it is not open.
std::uint16_t tb_web_server_bound_port();
// Closes every connection and the listener (for tests).
void tb_web_server_stop();

// The INI value of the port key: a number 1..65535, or "0"/"off" for no
// listener (0). -1 when the text is neither.
int tb_web_server_parse_port(std::string_view text);
