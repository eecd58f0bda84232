/*
 * Runs the console task: each tick opens the sockets once, polls them, takes one step of
 * accepting, reads at most one buffer per ready client and runs at most one line per client in
 * rotating order, then advances any running device or service list by one row and flushes each
 * client's output. A line becomes an action sent with the client's own id, which init_proc
 * registered so that actions to that id come back through action_proc to its session. Status
 * strings reach sessions through status_proc. All callbacks share the one static console_state,
 * and the socket layer reaches the sessions through the event table.
 */
#include "control/tb_action_server.hpp"

#include "control/tb_action_server_output.hpp"
#include "net/tb_action.hpp"
#include "net/tb_network.hpp"
#include "net/tb_status.hpp"

namespace {

// A console line is only executed while the transmit ring is nearly empty
// (fewer than tb_network_ring_busy packets), so that clients typing (or
// pasting) fast cannot starve the protocol modules of the ring or delay
// their packets by more than a few ticks; the input waits in the kernel
// meanwhile.

// What the console keeps of one client between its lines: the input not
// yet run, the line being assembled, the feed setting and the lists.
struct session {
    int client = 0; // the record's number, 0 to 9
    // The id this client's actions are sent with and that action_proc is registered for, built in
    // init_proc from the device id and the client number.
    tb_id id{};
    std::array<std::uint8_t, tb_action_server_read_size> input{};
    // The bytes not yet run are input[input_start, input_end); equal indices mean everything has
    // run and read_input may read again.
    std::size_t input_start = 0;
    std::size_t input_end = 0;
    tb_action_server_line line;
    bool status_on = false;
    bool device_list = false;
    tb_device_entry *device_cursor = nullptr;
    int device_row = 0;
    bool service_list = false;
    tb_service_record *service_cursor = nullptr;
    int service_row = 0;
};

struct console_state {
    tb_id device{};
    const tb_action_server_state *config = nullptr; // the state block
    bool opened = false;
    std::array<session, tb_action_server_clients> sessions{};
    int first_input = 0; // the client whose line runs first, rotating
    tb_action_server_piece piece{};
};

console_state tb_action_server;

session &session_of(int client) {
    return tb_action_server.sessions[static_cast<std::size_t>(client)];
}

void emit(const session &s, std::string_view piece) {
    tb_action_server_output_put(s.client, piece);
}

// Asks the text module for greeting pieces by index 0, 1, 2 and so on, and emits each one until it
// returns an empty piece.
void emit_greeting(const session &s) {
    auto &piece = tb_action_server.piece;
    for (std::size_t i = 0;; ++i) {
        const std::string_view text =
            tb_action_server_text_greeting(piece, i, tb_action_server.device);
        if (text.empty())
            return;
        emit(s, text);
    }
}

// The feed setting stays with the record, as it was left.
void reset_session(session &s) {
    s.input_start = s.input_end = 0;
    s.line = tb_action_server_line{};
    s.device_list = false;
    s.service_list = false;
    tb_action_server_output_clear(s.client);
}

void on_opened(int client) {
    auto &s = session_of(client);
    reset_session(s);
    emit_greeting(s);
}

void on_closed(int client) {
    reset_session(session_of(client));
}

// The keep-alive text goes out only when every TCP record is taken; only bytes the client sends
// before the probe timer runs out keep its record.
void on_probed(int client) {
    emit(session_of(client), tb_action_server_text_keep_alive(tb_action_server.piece));
}

constexpr tb_action_server_socket_events socket_events = {
    .opened = on_opened,
    .closed = on_closed,
    .probed = on_probed,
};

// Called by tb_action_server_assemble. Overflow reports a line that passed 1023 characters, but
// its first 1023 characters still arrive as a line at the CR, so such a client gets the overflow
// text and then the truncated action runs.
void on_line(void *context, tb_action_server_input input, std::string_view line) {
    const auto &s = *static_cast<const session *>(context);
    if (input == tb_action_server_input::overflow) {
        emit(s, tb_action_server_text_overflow(tb_action_server.piece));
        return;
    }
    const auto action = tb_action_server_line_action(line);
    if (!action) {
        emit_greeting(s);
        return;
    }
    tb_action_send(s.id, *action);
}

// One read per client and tick, and only once the input before has run:
// new bytes of a client whose line waits stay in the kernel, noticed as a
// sign of life.
void read_input(session &s) {
    if (s.input_start != s.input_end) {
        tb_action_server_socket_notice(s.client);
        return;
    }
    const std::size_t n = tb_action_server_socket_read(s.client, s.input);
    s.input_start = 0;
    s.input_end = n;
}

// At most one complete line per client and tick: the rest of the input
// waits in the session for the next tick.
void process_input(session &s) {
    if (s.input_start == s.input_end)
        return;
    if (!tb_network_space_available(tb_network_ring_size - tb_network_ring_busy))
        return;
    const std::span<const std::uint8_t> bytes(s.input.data() + s.input_start,
                                              s.input_end - s.input_start);
    // Example: input "ab\r\ncd" consumes 3 bytes and runs "ab". The next tick drops the LF,
    // assembles "cd" and, with no CR, consumes the rest while "cd" waits in the line.
    s.input_start += tb_action_server_assemble(s.line, bytes, on_line, &s);
    if (s.input_start == s.input_end)
        s.input_start = s.input_end = 0;
}

// Each running list emits one row per tick, so a long list never fills the output queue at once,
// and an empty line ends it. Both lists can run side by side, each taking the entry after its
// cursor.
void list_step(session &s) {
    auto &piece = tb_action_server.piece;
    if (s.device_list) {
        tb_device_entry *next = tb_device_get_next(s.device_cursor);
        if (next) {
            emit(s, tb_action_server_text_device_row(piece, ++s.device_row, *next));
            s.device_cursor = next;
        } else {
            emit(s, tb_action_server_text_line(piece, ""));
            s.device_list = false;
        }
    }
    if (s.service_list) {
        tb_service_record *next = tb_service_get_next(s.service_cursor);
        if (next) {
            emit(s, tb_action_server_text_service_row(piece, ++s.service_row, *next));
            s.service_cursor = next;
        } else {
            emit(s, tb_action_server_text_line(piece, ""));
            s.service_list = false;
        }
    }
}

void start_device_list(session &s) {
    auto &piece = tb_action_server.piece;
    emit(s, tb_action_server_text_device_header(piece));
    emit(s, tb_action_server_text_dashes(piece));
    s.device_list = true;
    s.device_cursor = nullptr;
    s.device_row = 0;
}

void start_service_list(session &s) {
    auto &piece = tb_action_server.piece;
    emit(s, tb_action_server_text_service_header(piece));
    emit(s, tb_action_server_text_dashes(piece));
    s.service_list = true;
    s.service_cursor = nullptr;
    s.service_row = 0;
}

// Handles actions addressed to a session's id, where tokens[0] is the module and tokens[1] the
// verb. It covers help, the two list starts and the status feed switch; any other action is left
// unhandled here.
void action_proc(void *context, std::span<const tb_id, 4>, const tb_action_tokens &tokens) {
    auto &s = *static_cast<session *>(context);
    auto &piece = tb_action_server.piece;
    const std::string_view module = tokens[0];
    const std::string_view verb = tokens[1];
    if (module == "help") {
        tb_action_handled();
        if (verb == "ego") {
            emit(s, tb_action_server_text_line(piece, tb_action_server_text_credit()));
            emit(s, tb_action_server_text_line(piece, ""));
            return;
        }
        const auto *config = tb_action_server.config;
        if (!config || config->help_page.empty())
            return;
        for (const auto line : config->help_page)
            emit(s, tb_action_server_text_line(piece, line));
        emit(s, tb_action_server_text_line(piece, ""));
    } else if (module == "list") {
        if (verb == "devices") {
            tb_action_handled();
            // A list only starts for an open record, since list_step runs only for open records
            // and output to a closed one is dropped anyway.
            if (tb_action_server_socket_is_open(s.client))
                start_device_list(s);
        } else if (verb == "services") {
            tb_action_handled();
            if (tb_action_server_socket_is_open(s.client))
                start_service_list(s);
        }
    } else if (module == "status") {
        if (verb == "on") {
            tb_action_handled();
            s.status_on = true;
            tb_status_request(tb_id_broadcast());
        } else if (verb == "off") {
            s.status_on = false;
            tb_action_ok();
        }
    }
}

// Replies go to every session and unsolicited answers only to sessions with the feed on; strings
// without text or without either flag are ignored. The line is formatted once into the shared
// piece and then emitted to each session.
void status_proc(void *, tb_id, const char *text, std::uint32_t flags) {
    if (!text)
        return;
    const bool reply = (flags & tb_status_reply) != 0;
    if (!reply && (flags & tb_status_answer) == 0)
        return;
    const std::string_view line = tb_action_server_text_line(tb_action_server.piece, text);
    for (const auto &s : tb_action_server.sessions)
        if (reply || s.status_on)
            emit(s, line);
}

void init_proc(void *block, tb_id id) {
    auto &console = tb_action_server;
    console.device = id;
    console.config = static_cast<const tb_action_server_state *>(block);
    console.opened = false;
    console.first_input = 0;
    // Bytes 1 to 6 of the device id serve as the MAC for every session id, and the client number,
    // 0 to 9, keeps the ids distinct.
    const std::span<const std::uint8_t, 6> mac(id.bytes.data() + 1, 6);
    for (int client = 0; client < tb_action_server_clients; ++client) {
        auto &s = session_of(client);
        s = session{};
        s.client = client;
        s.id = tb_id_make_id(mac, tb_class_console, static_cast<std::uint8_t>(client));
        tb_action_add_proc(action_proc, &s, s.id);
    }
    tb_status_add_proc(status_proc, nullptr, tb_id_broadcast());
}

void task_proc(void *block, std::uint32_t) {
    auto &console = tb_action_server;
    auto &config = *static_cast<tb_action_server_state *>(block);
    // The sockets open on the first tick, not in init_proc. The bound ports go back into the state
    // block, 0 where a socket failed.
    if (!console.opened) {
        config.bound_ports =
            tb_action_server_socket_open(config.binding, socket_events, console.device);
        console.opened = true;
    }
    const auto ready = tb_action_server_socket_poll();
    // The accept step runs every tick, ready or not, because its probing state waits on a timer
    // rather than on the listener.
    tb_action_server_socket_accept(ready.listener);
    for (int client = 0; client < tb_action_server_clients; ++client)
        if (ready.clients[static_cast<std::size_t>(client)])
            read_input(session_of(client));
    // Lines run in rotating order: when the ring is busy, no client can
    // keep the others waiting by always coming first.
    for (int i = 0; i < tb_action_server_clients; ++i)
        process_input(session_of((console.first_input + i) % tb_action_server_clients));
    // Example with 10 clients: tick 0 runs lines starting from client 0, tick 1 from client 1, and
    // after tick 9 it starts from client 0 again.
    console.first_input = (console.first_input + 1) % tb_action_server_clients;
    for (auto &s : console.sessions) {
        if (tb_action_server_socket_is_open(s.client))
            list_step(s);
        // Sends what list_step, replies and the feed queued this tick. For the UDP endpoints it
        // does nothing, since their pieces already left at once.
        tb_action_server_output_flush(s.client);
    }
}

} // namespace

const tb_task_descriptor tb_action_server_task = {
    .size = sizeof(tb_action_server_state),
    .init_proc = init_proc,
    .task_proc = task_proc,
    .exec_proc = nullptr,
};

std::span<const std::string_view, tb_action_server_help_lines> tb_action_server_help_page() {
    return tb_action_server_text_help_page();
}

// Stops right after the first CR so the caller runs one line at a time. Bytes below 0x20, LF
// included, are dropped. Once a line holds 1023 characters, further bytes are dropped and overflow
// is reported once; the flag clears at the CR.
std::size_t tb_action_server_assemble(tb_action_server_line &line,
                                      std::span<const std::uint8_t> bytes,
                                      tb_action_server_line_proc procedure, void *context) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte == '\r') {
            line.text[line.length] = '\0';
            const std::string_view complete(line.text.data(), line.length);
            line.length = 0;
            line.overflow = false;
            procedure(context, tb_action_server_input::line, complete);
            return i + 1;
        }
        if (byte < 0x20)
            continue;
        if (line.length < tb_action_server_line_max) {
            line.text[line.length++] = static_cast<char>(byte);
        } else if (!line.overflow) {
            line.overflow = true;
            procedure(context, tb_action_server_input::overflow, {});
        }
    }
    return bytes.size();
}

// Example: "1" or "1 anything" gives list:devices, "?" gives help, and "status on" passes through
// unchanged. A passed-through view points into the caller's line buffer.
std::optional<std::string_view> tb_action_server_line_action(std::string_view line) {
    if (line.empty())
        return std::nullopt;
    switch (line[0]) {
    case '1':
        return "list:devices";
    case '2':
        return "list:services";
    case '8':
        return "status:on";
    case '9':
        return "status:off";
    case '?':
        return "help";
    default:
        return line;
    }
}
