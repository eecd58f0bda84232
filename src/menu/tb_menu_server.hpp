#pragma once
// The menu server: graphical clients connect over TCP 11224, send text lines
// (actions and a few control words) and receive the JSON objects of the
// menus of their nine windows, one per line. Each of the 32 slots is a
// guest with its own service id and its own choice of room, user, browsed
// source, playing source and popup; a slot and its choices outlive the
// connection, so a client that comes back from the same address finds them
// again. The server asks the menus of each guest's windows for their
// contents, forwards their answers to the guest's socket and sends the
// guest's lines into the action system. A guest's connection is either a
// TCP socket of this module or a session of another module (the web
// server's WebSockets) reached through a link: the same slots, lines and
// objects for both.

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/tb_fd.hpp"
#include "core/tb_id.hpp"
#include "core/tb_task.hpp"

constexpr std::uint16_t tb_menu_server_port = 11224;
constexpr int tb_menu_server_slots = 32;
constexpr int tb_menu_server_listen_backlog = 33;
constexpr std::size_t tb_menu_server_read_size = 256; // one read per client per tick
constexpr std::size_t tb_menu_server_line_max = 255;  // characters kept of one line
// Output a client's socket has not taken yet, in whole objects; a client
// that lets more than this pile up is closed and refreshes when it is back.
constexpr std::size_t tb_menu_server_backlog_max = 65536;
constexpr std::uint32_t tb_menu_server_keep_alive_ms = 10000;
// Output is gathered per guest and leaves in one send per guest, for at
// most this many guests a tick (in turns) and only while the tick's sends
// have taken less than the flush time: an update that every client watches
// costs a few sends per tick instead of one per client at once. A guest
// whose output passes the burst size sends at once.
constexpr int tb_menu_server_flush_per_tick = 8;
constexpr std::chrono::microseconds tb_menu_server_flush_time{100};
constexpr std::size_t tb_menu_server_flush_burst = 16384;
// Each connected guest asks the menus of its windows to keep it once per
// watch period; the slots take turns, one every period / slots, so that the
// requests of many guests do not leave in one burst.
constexpr std::uint32_t tb_menu_server_watch_ms = 8000;
constexpr std::size_t tb_menu_server_ip_size = 16;
// Lines are handled only while the transmit ring is nearly empty, as the
// console's are (tb_network_ring_busy), and each client handles at most
// this many a tick, the clients taking turns to go first; the rest of a
// client's input waits for a later tick. Pasted or hostile input so never
// crowds other modules or other clients out of the ring: a flooding client
// leaves the console and the other menu clients their lines.
constexpr int tb_menu_server_lines_per_tick = 8;

constexpr std::string_view tb_menu_server_keep_alive_text = "{\"keep_alive\":null}\n";
constexpr std::string_view tb_menu_server_echo_alive_text = "{\"echo_alive\":null}\n";

// Where the listener opens: an IPv4 address in host order (0: every
// interface) and a port (0: any free port, for tests).
struct tb_menu_server_binding {
    std::uint32_t address = INADDR_ANY;
    std::uint16_t port = tb_menu_server_port;
};

// Why the server ends a connection: a linked session may tell its peer.
enum class tb_menu_server_end : std::uint8_t {
    ended,    // the client broke a rule, stopped reading or left the probe unanswered
    replaced, // a newer connection from the same address took the slot
    full,     // every slot is held by a client that answered the probe
};

// A guest's connection that another module owns, reached by the
// session's handle. The owner calls tb_menu_server_offer for a new session,
// tb_menu_server_link_line for each of its lines and
// tb_menu_server_link_closed when the session ends on its own.
struct tb_menu_server_link {
    // Takes one whole object (without its line feed) for the session; false
    // when the session is gone or its unsent output would exceed
    // tb_menu_server_backlog_max (the owner then ends it).
    bool (*send)(std::uint32_t session, std::string_view object) = nullptr;
    // Ends the session for the reason given; the owner does not report it
    // back.
    void (*close)(std::uint32_t session, tb_menu_server_end why) = nullptr;
    // The peer's IPv4 address as dotted text in text; empty when unknown.
    std::string_view (*peer)(std::uint32_t session,
                             std::array<char, tb_menu_server_ip_size> &text) = nullptr;
};

// The command line a client is typing.
struct tb_menu_server_line {
    std::array<char, tb_menu_server_line_max + 1> text{};
    std::int32_t length = 0;
    bool overflowed = false; // a character of this line was dropped and reported

    std::string_view view() const { return {text.data(), static_cast<std::size_t>(length)}; }
};

// One client slot. The ids are those the menu tree reads and sets; the
// socket (or link), the line and the backlog belong to the connection of
// the moment.
struct tb_menu_server_guest {
    tb_unique_fd socket;                           // invalid while free or linked
    const tb_menu_server_link *link = nullptr;     // set while a linked session holds the slot
    std::uint32_t session = 0;                     // the link's handle of that session
    std::array<char, tb_menu_server_ip_size> ip{}; // dotted text; empty while unknown
    // Bytes of the last read not yet assembled; lines wait here while the
    // transmit ring is busy.
    std::array<std::uint8_t, tb_menu_server_read_size> input{};
    std::uint16_t input_start = 0;
    std::uint16_t input_end = 0;
    tb_menu_server_line line;
    tb_id id;            // tb_service_make_id(5, slot)
    tb_id user_id;       // selected user; unknown at start
    tb_id room_id;       // selected room; unknown at start
    tb_id popup_id;      // service whose popup (window 6) is shown; unknown when none
    tb_id stream_id;     // source chosen with the menu verb "stream"
    tb_id browser_id;    // service whose browser (window 4) is shown; the guest at start
    tb_id playing_id;    // service whose playing view (window 3) is shown; the guest at start
    bool alive = false;  // something arrived since the last keep-alive probe
    std::string backlog; // whole objects waiting for the socket, sent before anything newer

    bool connected() const { return socket.valid() || link != nullptr; }
    std::string_view ip_text() const;
};

enum class tb_menu_server_accept : std::uint8_t {
    waiting = 0, // for a connection
    placing = 1, // a pending connection needs a slot
    probing = 2, // the keep-alive probe is out; silent clients go when it expires
};

// The menu server's one state record.
struct tb_menu_server {
    tb_id device;
    tb_unique_fd listener;
    tb_unique_fd pending; // accepted, without a slot yet
    // A linked session waiting for a slot instead of a socket.
    const tb_menu_server_link *pending_link = nullptr;
    std::uint32_t pending_session = 0;
    tb_menu_server_accept accepting = tb_menu_server_accept::waiting;
    std::array<tb_menu_server_guest, tb_menu_server_slots> guests;
    int connected = 0;
    tb_timer keep_alive;
    tb_timer watch;               // the next slot's turn to keep watching
    int watch_slot = 0;           // the slot whose turn comes next
    int flush_slot = 0;           // the first slot of the next tick's sends
    int line_slot = 0;            // the first slot of the next tick's lines
    std::uint16_t bound_port = 0; // 0 when the listener did not open
};

extern const tb_task_descriptor tb_menu_server_task;

// Resets the server's record (every slot free, with its id and its first
// selections), opens the listener and adds the task with the device's id.
// Returns the record, which lives for the process; the beacon reads the
// connected count from it.
tb_menu_server &tb_menu_server_add(tb_id device, const tb_menu_server_binding &binding = {});
// The guest record of a slot (0..31), for the menu tree of that slot.
tb_menu_server_guest &tb_menu_server_get_guest(int slot);
tb_menu_server &tb_menu_server_state();

// Menu requests with the guest's id to the service of every window of the
// guest, in the order of the window table; unknown services are skipped.
void tb_menu_server_request(tb_menu_server_guest &guest, std::uint16_t code);
// A page request for the browser (window 4) or the playing view (window 3).
void tb_menu_server_paging(tb_menu_server_guest &guest, std::uint32_t window, int start);
// Each stores the id and asks the service for a refresh of the windows it
// serves the guest: room 2 then 5, user 8, browser 4, popup 6, playing 3.
// A slot without a connection only stores the id: its client refreshes
// every window when it connects.
void tb_menu_server_set_room_id(tb_menu_server_guest &guest, tb_id id);
void tb_menu_server_set_user_id(tb_menu_server_guest &guest, tb_id id);
void tb_menu_server_set_browser_id(tb_menu_server_guest &guest, tb_id id);
void tb_menu_server_set_popup_id(tb_menu_server_guest &guest, tb_id id);
void tb_menu_server_set_playing_id(tb_menu_server_guest &guest, tb_id id);

// Places a just-accepted connection whose peer has the dotted address
// (empty when unknown), by the rules of one client per address; returns
// the slot, or -1 when no slot is free (the socket is handed back).
int tb_menu_server_place(tb_unique_fd &socket, std::string_view address);
// A new linked session from the dotted address: placed like an accepted
// socket (the same slots and the same keep-alive probe when every slot is
// taken). False when another connection is being placed: offer it again on
// a later tick. Once taken, the server either places the session or closes
// it through the link.
bool tb_menu_server_offer(const tb_menu_server_link &link, std::uint32_t session,
                          std::string_view address);
// The guest a linked session is placed in; null while it waits for a slot.
tb_menu_server_guest *tb_menu_server_link_guest(const tb_menu_server_link &link,
                                                std::uint32_t session);
// One line of a placed linked session (one message of its client): bytes
// below 0x20 are dropped and characters past 255 are dropped with one
// overflow warning, as on a TCP line; marks the guest alive.
void tb_menu_server_link_line(tb_menu_server_guest &guest, std::string_view message);
// A linked session ended on its own: its slot (or its place in the queue)
// is freed without calling back into the link.
void tb_menu_server_link_closed(const tb_menu_server_link &link, std::uint32_t session);
// Closes a slot's connection; its ids and ip text stay.
void tb_menu_server_close(tb_menu_server_guest &guest,
                          tb_menu_server_end why = tb_menu_server_end::ended);
// Queues text (whole objects) for the guest; it leaves with the guest's next
// turn to send (within a few ticks), or at once when the queue passes the
// burst size; older output always leaves first. False when the guest is not
// connected or was closed because its backlog would exceed the bound.
bool tb_menu_server_send(tb_menu_server_guest &guest, std::string_view text);
// Handles one complete line of the guest.
void tb_menu_server_handle_line(tb_menu_server_guest &guest, std::string_view line);
// Whether the transmit ring has room for clients' lines this moment.
bool tb_menu_server_lines_may_run();

// Line assembly: CR or LF ends a line (so CR LF is a line and then an empty
// one), other bytes below 0x20 are dropped, and a byte that finds the line
// full (255 characters) is dropped. Consumes the bytes up to and including
// the first CR or LF, or all of them, and returns how many: at most one line
// is handled per call, so that the caller can pace lines. Calls
// on_line(text) for a complete line, then empties it, and on_overflow() once
// per line, for its first dropped byte: a pasted page is one warning, not
// one per character.
template <typename Line, typename Overflow>
std::size_t tb_menu_server_assemble(tb_menu_server_line &line, std::span<const std::uint8_t> bytes,
                                    Line &&on_line, Overflow &&on_overflow) {
    std::size_t used = 0;
    while (used < bytes.size()) {
        const std::uint8_t byte = bytes[used++];
        if (byte == '\r' || byte == '\n') {
            line.text[static_cast<std::size_t>(line.length)] = '\0';
            on_line(line.view());
            line.length = 0;
            line.text[0] = '\0';
            line.overflowed = false;
            break;
        }
        if (byte < 0x20)
            continue;
        if (line.length < static_cast<std::int32_t>(tb_menu_server_line_max))
            line.text[static_cast<std::size_t>(line.length++)] = static_cast<char>(byte);
        else if (!std::exchange(line.overflowed, true))
            on_overflow();
    }
    return used;
}

// One message of a linked client as one line: bytes below 0x20 (CR and LF
// among them) are dropped, and every character past 255 is dropped; the
// first of them is reported with on_overflow(). The line is left in line.
template <typename Overflow>
void tb_menu_server_message_line(tb_menu_server_line &line, std::string_view message,
                                 Overflow &&on_overflow) {
    line.length = 0;
    line.overflowed = false;
    for (const char c : message) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x20)
            continue;
        if (line.length < static_cast<std::int32_t>(tb_menu_server_line_max))
            line.text[static_cast<std::size_t>(line.length++)] = c;
        else if (!std::exchange(line.overflowed, true))
            on_overflow();
    }
    line.text[static_cast<std::size_t>(line.length)] = '\0';
}
