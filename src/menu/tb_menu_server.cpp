#include "menu/tb_menu_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/json.hpp"
#include "core/tb_syslog.hpp"
#include "menu/tb_menu.hpp"
#include "net/tb_action.hpp"
#include "net/tb_inet.hpp"
#include "net/tb_msg_menu.hpp"
#include "net/tb_network.hpp"
#include "net/tb_service.hpp"

namespace {

constexpr std::string_view localhost = "127.0.0.1";
constexpr std::string_view everywhere = "0.0.0.0";
// A menu answer that asks a client to open a dialog: the guest leaves the
// popup service it watched until then.
constexpr std::string_view popup_marker = "popup\":\"2";
// Lines that start a new screen close every client's popup.
constexpr std::array<std::string_view, 5> popup_reset_words = {"popup:show", "popup:hide", "browse",
                                                               "next", "select"};

// The windows of a guest, in the order in which requests are sent and
// answers are matched, and the record field naming the service of each.
struct window_row {
    std::uint32_t window;
    tb_id tb_menu_server_guest::*service;
};
constexpr std::array<window_row, 9> window_table = {{
    {tb_menu_window_users, &tb_menu_server_guest::id},
    {tb_menu_window_rooms, &tb_menu_server_guest::id},
    {tb_menu_window_room, &tb_menu_server_guest::room_id},
    {tb_menu_window_popup, &tb_menu_server_guest::popup_id},
    {tb_menu_window_browser, &tb_menu_server_guest::browser_id},
    {tb_menu_window_playing, &tb_menu_server_guest::playing_id},
    {tb_menu_window_room_second, &tb_menu_server_guest::room_id},
    {tb_menu_window_volume, &tb_menu_server_guest::id},
    {tb_menu_window_user, &tb_menu_server_guest::user_id},
}};

// One slot's turn to keep watching: every slot once per watch period.
constexpr std::uint32_t watch_step_ms = tb_menu_server_watch_ms / tb_menu_server_slots;

tb_menu_server menu_server;

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

void copy_ip(tb_menu_server_guest &guest, std::string_view text) {
    guest.ip.fill('\0');
    std::copy_n(text.begin(), std::min(text.size(), guest.ip.size() - 1), guest.ip.begin());
}

// The peer's IPv4 address as dotted text; empty when it cannot be read.
std::string_view peer_address(int fd, std::array<char, INET_ADDRSTRLEN> &text) {
    text.fill('\0');
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0 ||
        peer.sin_family != AF_INET || !::inet_ntop(AF_INET, &peer.sin_addr, text.data(), size))
        return {};
    return text.data();
}

void set_peer_ip(tb_menu_server_guest &guest) {
    std::array<char, INET_ADDRSTRLEN> text{};
    if (guest.link)
        copy_ip(guest, guest.link->peer(guest.session, text));
    else
        copy_ip(guest, peer_address(guest.socket.get(), text));
}

int slot_of(const tb_menu_server_guest &guest) {
    return static_cast<int>(&guest - menu_server.guests.data());
}

// Sends the front of the backlog that the socket takes now.
void flush(tb_menu_server_guest &guest) {
    if (guest.backlog.empty() || !guest.connected())
        return;
    const ssize_t n = ::send(guest.socket.get(), guest.backlog.data(), guest.backlog.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        guest.backlog.erase(0, static_cast<std::size_t>(n));
    else if (n < 0 && !would_block(errno))
        guest.backlog.clear(); // the peer is gone; the read path closes the slot
    // A backlog that once grew large gives its memory back when drained.
    if (guest.backlog.empty() && guest.backlog.capacity() > 4096)
        std::string().swap(guest.backlog);
}

// The guests with output send in turns: a few a tick, and no more once the
// tick's sends have taken their share of the tick (at least one guest).
void flush_turns(tb_menu_server &s) {
    int budget = tb_menu_server_flush_per_tick;
    const auto start = std::chrono::steady_clock::now();
    int n = 0;
    for (; n < tb_menu_server_slots && budget > 0; ++n) {
        auto &guest = s.guests[static_cast<std::size_t>((s.flush_slot + n) % tb_menu_server_slots)];
        if (guest.backlog.empty() || !guest.connected())
            continue;
        flush(guest);
        --budget;
        if (std::chrono::steady_clock::now() - start >= tb_menu_server_flush_time) {
            ++n;
            break;
        }
    }
    s.flush_slot = (s.flush_slot + n) % tb_menu_server_slots;
}

// A guest without a connection is asked for nothing: its windows are sent
// whole when a client connects to the slot and refreshes.
void request_window(tb_menu_server_guest &guest, std::uint32_t window) {
    if (!guest.connected())
        return;
    for (const auto &row : window_table)
        if (row.window == window)
            tb_menu_request(guest.id, guest.*row.service, window, tb_menu_code_refresh);
}

// Every connected client is asked to show that it is there; the pending
// connection waits for the answers.
void start_probe() {
    auto &s = menu_server;
    for (auto &guest : s.guests) {
        if (!guest.connected())
            continue;
        guest.alive = false;
        tb_menu_server_send(guest, tb_menu_server_keep_alive_text);
    }
    tb_timer_restart(s.keep_alive, tb_menu_server_keep_alive_ms);
    s.accepting = tb_menu_server_accept::probing;
}

// The slot for a new connection from the address by the rules of one
// client per address; -1 when none is free. Messages as placing prints them.
int find_slot(std::string_view address);
void take_slot(tb_menu_server_guest &guest);

// Places the pending linked session once more; closes it when no slot is
// free.
void place_pending_link() {
    auto &s = menu_server;
    const tb_menu_server_link *link = std::exchange(s.pending_link, nullptr);
    const std::uint32_t session = std::exchange(s.pending_session, 0);
    if (!link)
        return;
    std::array<char, tb_menu_server_ip_size> text{};
    const int slot = find_slot(link->peer(session, text));
    if (slot < 0) {
        link->close(session, tb_menu_server_end::full);
        return;
    }
    auto &guest = s.guests[static_cast<std::size_t>(slot)];
    guest.link = link;
    guest.session = session;
    take_slot(guest);
}

// Accepting: at most one new connection per tick; when every slot is
// taken, the keep-alive probe decides which silent clients make room.
void accept_step(bool listener_ready) {
    auto &s = menu_server;
    switch (s.accepting) {
    case tb_menu_server_accept::waiting: {
        if (!listener_ready || !s.listener.valid())
            return;
        s.pending = tb_inet_accept(s.listener.get());
        if (!s.pending.valid())
            return;
        s.accepting = tb_menu_server_accept::placing;
        [[fallthrough]];
    }
    case tb_menu_server_accept::placing: {
        std::array<char, INET_ADDRSTRLEN> text{};
        if (tb_menu_server_place(s.pending, peer_address(s.pending.get(), text)) >= 0) {
            s.accepting = tb_menu_server_accept::waiting;
            return;
        }
        start_probe();
        return;
    }
    case tb_menu_server_accept::probing: {
        if (!tb_timer_expired(s.keep_alive))
            return;
        for (auto &guest : s.guests)
            if (guest.connected() && !guest.alive)
                tb_menu_server_close(guest);
        if (s.pending.valid()) {
            std::array<char, INET_ADDRSTRLEN> text{};
            if (tb_menu_server_place(s.pending, peer_address(s.pending.get(), text)) < 0) {
                ::shutdown(s.pending.get(), SHUT_RDWR);
                s.pending.reset();
            }
        }
        place_pending_link();
        s.accepting = tb_menu_server_accept::waiting;
        return;
    }
    }
}

// One read of at most 256 bytes, only once the previous one is assembled.
void read_guest(tb_menu_server_guest &guest) {
    if (guest.input_start < guest.input_end) {
        guest.alive = true; // more waits in the kernel: the client is there
        return;
    }
    const ssize_t n =
        ::recv(guest.socket.get(), guest.input.data(), guest.input.size(), MSG_DONTWAIT);
    const int slot = slot_of(guest);
    if (n > 0) {
        guest.alive = true;
        guest.input_start = 0;
        guest.input_end = static_cast<std::uint16_t>(n);
    } else if (n == 0) {
        std::printf("Closing client with ip %s on pos %d.\n", guest.ip.data(), slot);
        tb_menu_server_close(guest);
    } else if (!would_block(errno)) {
        const int error = errno;
        std::printf("Socket error on client with ip %s on pos %d: %d.\n", guest.ip.data(), slot,
                    static_cast<int>(n));
        std::printf("recv: %s (%d)\n", std::strerror(error), error);
        tb_menu_server_close(guest);
    }
}

// Assembles the guest's waiting input, one line at a time while the ring
// has room, up to the guest's lines for the tick.
void assemble_guest(tb_menu_server_guest &guest) {
    int lines = 0;
    while (guest.connected() && guest.input_start < guest.input_end &&
           lines < tb_menu_server_lines_per_tick && tb_menu_server_lines_may_run()) {
        const std::span<const std::uint8_t> bytes(guest.input.data() + guest.input_start,
                                                  guest.input.data() + guest.input_end);
        const std::size_t used = tb_menu_server_assemble(
            guest.line, bytes,
            [&](std::string_view line) {
                ++lines;
                tb_menu_server_handle_line(guest, line);
            },
            [&] { tb_syslog_warning("task_proc", guest.id, "action buffer overflow"); });
        guest.input_start = static_cast<std::uint16_t>(guest.input_start + used);
    }
    if (guest.input_start >= guest.input_end)
        guest.input_start = guest.input_end = 0;
}

void task_proc(void *, std::uint32_t) {
    auto &s = menu_server;
    // One poll over every socket, so that an idle server costs a single
    // system call per tick; when it fails every socket counts as ready.
    std::array<pollfd, 1 + tb_menu_server_slots> fds{};
    fds[0] = {s.accepting == tb_menu_server_accept::waiting ? s.listener.get() : -1, POLLIN, 0};
    for (std::size_t i = 0; i < s.guests.size(); ++i)
        fds[1 + i] = {s.guests[i].socket.get(), POLLIN, 0};
    const bool polled = ::poll(fds.data(), fds.size(), 0) >= 0;

    accept_step(!polled || fds[0].revents != 0);
    for (std::size_t i = 0; i < s.guests.size(); ++i) {
        auto &guest = s.guests[i];
        const short revents = polled ? fds[1 + i].revents : static_cast<short>(POLLIN);
        if (!guest.socket.valid() || fds[1 + i].fd != guest.socket.get())
            continue; // placed this tick: polled from the next one
        if (revents & (POLLIN | POLLHUP | POLLERR))
            read_guest(guest);
    }
    // The slots take turns to go first, so that the ring's room goes round.
    for (int n = 0; n < tb_menu_server_slots; ++n) {
        auto &guest = s.guests[static_cast<std::size_t>((s.line_slot + n) % tb_menu_server_slots)];
        if (guest.socket.valid())
            assemble_guest(guest);
    }
    s.line_slot = (s.line_slot + 1) % tb_menu_server_slots;
    flush_turns(s);

    if (tb_timer_expired(s.watch)) {
        // The turns keep their pace whatever the tick length; after a stall
        // they start again from now instead of catching up.
        if (tb_clock_ms() - s.watch.deadline < watch_step_ms) {
            s.watch.start = s.watch.deadline;
            s.watch.deadline += watch_step_ms;
        } else {
            tb_timer_restart(s.watch, watch_step_ms);
        }
        auto &guest = s.guests[static_cast<std::size_t>(s.watch_slot)];
        s.watch_slot = (s.watch_slot + 1) % tb_menu_server_slots;
        if (guest.connected())
            tb_menu_server_request(guest, tb_menu_code_keep);
    }
}

// One line of an answer that a client may receive: exactly one JSON object.
// The server's own menus write whole objects; only what came from the wire
// is read through.
bool is_one_object(std::string_view line, bool own) {
    return line.size() >= 2 && line.front() == '{' && line.back() == '}' &&
           (own || json_validate(line));
}

// The answer's lines that are one JSON object each, every one ending in a
// line feed, in out; what else a device sends never reaches a client, whose
// reader would lose its place in the stream.
std::string_view answer_objects(std::string_view text,
                                std::array<char, tb_msg_menu_answer::text_max + 1> &out, bool own) {
    std::size_t length = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!is_one_object(line, own))
            continue;
        std::copy(line.begin(), line.end(), out.begin() + static_cast<std::ptrdiff_t>(length));
        length += line.size();
        out[length++] = '\n';
    }
    return {out.data(), length};
}

void forward_answer(const tb_msg_menu_answer &answer) {
    // The text holds at most text_max characters, so its lines with a line
    // feed each fit.
    std::array<char, tb_msg_menu_answer::text_max + 1> objects;
    const std::string_view text = answer_objects(answer.text, objects, tb_network_delivering_own());
    if (text.empty())
        return;
    const bool opens_dialog = text.find(popup_marker) != std::string_view::npos;
    for (auto &guest : menu_server.guests) {
        for (const auto &row : window_table) {
            if (!guest.connected())
                break;
            if (row.window != answer.window || guest.*row.service != answer.id)
                continue;
            if (opens_dialog)
                guest.popup_id = tb_id_unknown();
            tb_menu_server_send(guest, text);
        }
    }
}

void exec_proc(void *, const tb_packet &packet) {
    switch (packet.opcode()) {
    case tb_op_menu_answer:
        if (const auto answer = tb_msg_menu_answer::decode(packet.bytes))
            forward_answer(*answer);
        return;
    case tb_op_menu_request: {
        const auto request = tb_msg_menu_request::decode(packet.bytes);
        if (!request || request->window != tb_menu_window_popup ||
            request->code != tb_menu_code_popup)
            return;
        for (auto &guest : menu_server.guests)
            if (!tb_id_is_unknown(guest.popup_id))
                tb_menu_server_set_popup_id(guest, request->requester);
        return;
    }
    default:
        return;
    }
}

} // namespace

const tb_task_descriptor tb_menu_server_task = {
    .size = -1, // the record is the module's own
    .init_proc = nullptr,
    .task_proc = task_proc,
    .exec_proc = exec_proc,
};

std::string_view tb_menu_server_guest::ip_text() const {
    return ip.data();
}

tb_menu_server &tb_menu_server_add(tb_id device, const tb_menu_server_binding &binding) {
    TB_ASSERT_LOCKED();
    auto &s = menu_server;
    s = tb_menu_server{};
    s.device = device;
    for (int slot = 0; slot < tb_menu_server_slots; ++slot) {
        auto &guest = s.guests[static_cast<std::size_t>(slot)];
        guest.id = tb_service_make_id(tb_class_menu, static_cast<std::uint8_t>(slot));
        guest.browser_id = guest.id;
        guest.playing_id = guest.id;
    }
    s.listener = tb_inet_open(SOCK_STREAM, binding.address, binding.port,
                              tb_menu_server_listen_backlog, s.bound_port);
    if (!s.listener.valid())
        tb_syslog_error("tb_menu_server_add", device, "unable to open menu port %u", binding.port);
    tb_task_add(tb_menu_server_task, device);
    return s;
}

tb_menu_server_guest &tb_menu_server_get_guest(int slot) {
    return menu_server
        .guests[static_cast<std::size_t>(std::clamp(slot, 0, tb_menu_server_slots - 1))];
}

tb_menu_server &tb_menu_server_state() {
    return menu_server;
}

void tb_menu_server_request(tb_menu_server_guest &guest, std::uint16_t code) {
    TB_ASSERT_LOCKED();
    for (const auto &row : window_table)
        tb_menu_request(guest.id, guest.*row.service, row.window, code);
}

void tb_menu_server_paging(tb_menu_server_guest &guest, std::uint32_t window, int start) {
    TB_ASSERT_LOCKED();
    if (window == tb_menu_window_browser)
        tb_menu_paging(guest.id, guest.browser_id, window, start);
    else if (window == tb_menu_window_playing)
        tb_menu_paging(guest.id, guest.playing_id, window, start);
}

void tb_menu_server_set_room_id(tb_menu_server_guest &guest, tb_id id) {
    TB_ASSERT_LOCKED();
    guest.room_id = id;
    request_window(guest, tb_menu_window_room);
    request_window(guest, tb_menu_window_room_second);
}

void tb_menu_server_set_user_id(tb_menu_server_guest &guest, tb_id id) {
    TB_ASSERT_LOCKED();
    guest.user_id = id;
    request_window(guest, tb_menu_window_user);
}

void tb_menu_server_set_browser_id(tb_menu_server_guest &guest, tb_id id) {
    TB_ASSERT_LOCKED();
    guest.browser_id = id;
    request_window(guest, tb_menu_window_browser);
}

void tb_menu_server_set_popup_id(tb_menu_server_guest &guest, tb_id id) {
    TB_ASSERT_LOCKED();
    guest.popup_id = id;
    request_window(guest, tb_menu_window_popup);
}

void tb_menu_server_set_playing_id(tb_menu_server_guest &guest, tb_id id) {
    TB_ASSERT_LOCKED();
    guest.playing_id = id;
    request_window(guest, tb_menu_window_playing);
}

namespace {

int find_slot(std::string_view address) {
    auto &s = menu_server;
    const std::string text(address); // for the messages
    // One client per address replaces its earlier connection; local
    // connections may be many. A connection whose address is unknown
    // replaces nothing.
    if (!address.empty() && address != localhost) {
        for (auto &guest : s.guests) {
            if (guest.connected() && guest.ip_text() == address) {
                std::printf("Client with ip %s already connected. Closing...\n", text.c_str());
                tb_menu_server_close(guest, tb_menu_server_end::replaced);
            }
        }
    }
    const auto free_with = [&](auto match) {
        return std::find_if(s.guests.begin(), s.guests.end(),
                            [&](const auto &guest) { return !guest.connected() && match(guest); });
    };
    auto found = free_with([&](const auto &guest) { return guest.ip_text() == address; });
    const char *how = "found";
    if (found == s.guests.end()) {
        found = free_with([](const auto &guest) { return guest.ip_text().empty(); });
        how = "inserted";
    }
    if (found == s.guests.end()) {
        found = free_with([](const auto &) { return true; });
        how = "added";
        if (found != s.guests.end())
            copy_ip(*found, {});
    }
    if (found == s.guests.end()) {
        std::printf("Client with ip %s not added.\n", text.c_str());
        return -1;
    }
    const int slot = static_cast<int>(found - s.guests.begin());
    std::printf("Client with ip %s %s on pos %d.\n", text.c_str(), how, slot);
    return slot;
}

// The new connection starts clean: nothing of an earlier client's half
// line or unsent output reaches it.
void take_slot(tb_menu_server_guest &guest) {
    guest.line = tb_menu_server_line{};
    guest.input_start = guest.input_end = 0;
    guest.backlog.clear();
    guest.alive = false;
    ++menu_server.connected;
}

} // namespace

int tb_menu_server_place(tb_unique_fd &socket, std::string_view address) {
    TB_ASSERT_LOCKED();
    const int slot = find_slot(address);
    if (slot < 0)
        return -1;
    auto &guest = menu_server.guests[static_cast<std::size_t>(slot)];
    guest.socket = std::move(socket);
    const int flags = ::fcntl(guest.socket.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(guest.socket.get(), F_SETFL, flags | O_NONBLOCK);
    take_slot(guest);
    return slot;
}

bool tb_menu_server_offer(const tb_menu_server_link &link, std::uint32_t session,
                          std::string_view address) {
    TB_ASSERT_LOCKED();
    auto &s = menu_server;
    if (s.accepting != tb_menu_server_accept::waiting)
        return false;
    const int slot = find_slot(address);
    if (slot >= 0) {
        auto &guest = s.guests[static_cast<std::size_t>(slot)];
        guest.link = &link;
        guest.session = session;
        take_slot(guest);
        return true;
    }
    s.pending_link = &link;
    s.pending_session = session;
    start_probe();
    return true;
}

tb_menu_server_guest *tb_menu_server_link_guest(const tb_menu_server_link &link,
                                                std::uint32_t session) {
    for (auto &guest : menu_server.guests)
        if (guest.link == &link && guest.session == session)
            return &guest;
    return nullptr;
}

void tb_menu_server_link_line(tb_menu_server_guest &guest, std::string_view message) {
    TB_ASSERT_LOCKED();
    guest.alive = true;
    tb_menu_server_message_line(guest.line, message, [&] {
        tb_syslog_warning("task_proc", guest.id, "action buffer overflow");
    });
    const std::string line(guest.line.view());
    guest.line = tb_menu_server_line{};
    tb_menu_server_handle_line(guest, line);
}

void tb_menu_server_link_closed(const tb_menu_server_link &link, std::uint32_t session) {
    TB_ASSERT_LOCKED();
    auto &s = menu_server;
    if (s.pending_link == &link && s.pending_session == session) {
        s.pending_link = nullptr;
        s.pending_session = 0;
    }
    tb_menu_server_guest *guest = tb_menu_server_link_guest(link, session);
    if (!guest)
        return;
    std::printf("Closing client with ip %s on pos %d.\n", guest->ip.data(), slot_of(*guest));
    guest->link = nullptr; // the session is gone: nothing to call back
    guest->session = 0;
    guest->backlog.clear();
    guest->line = tb_menu_server_line{};
    guest->alive = false;
    --s.connected;
}

void tb_menu_server_close(tb_menu_server_guest &guest, tb_menu_server_end why) {
    TB_ASSERT_LOCKED();
    if (!guest.connected())
        return;
    if (guest.link) {
        const tb_menu_server_link *link = std::exchange(guest.link, nullptr);
        link->close(std::exchange(guest.session, 0), why);
    } else {
        ::shutdown(guest.socket.get(), SHUT_RDWR);
        guest.socket.reset();
    }
    guest.backlog.clear();
    guest.input_start = guest.input_end = 0;
    guest.line = tb_menu_server_line{};
    guest.alive = false;
    --menu_server.connected;
}

bool tb_menu_server_send(tb_menu_server_guest &guest, std::string_view text) {
    TB_ASSERT_LOCKED();
    if (!guest.connected())
        return false;
    if (text.empty())
        return true;
    if (guest.link) {
        // One message per object: the line feeds that end objects on a
        // TCP stream are not part of a message.
        while (!text.empty()) {
            const std::size_t end = std::min(text.find('\n'), text.size());
            const std::string_view object = text.substr(0, end);
            text.remove_prefix(std::min(end + 1, text.size()));
            if (object.empty() || guest.link->send(guest.session, object))
                continue;
            std::printf("Client with ip %s on pos %d does not read. Closing...\n", guest.ip.data(),
                        slot_of(guest));
            tb_menu_server_close(guest);
            return false;
        }
        return true;
    }
    // A burst leaves at once, so that only what the socket does not take
    // counts against the bound.
    if (guest.backlog.size() + text.size() > tb_menu_server_flush_burst)
        flush(guest);
    // Output waits whole, behind older output; a client that stopped
    // reading is let go rather than held in memory.
    if (guest.backlog.size() + text.size() > tb_menu_server_backlog_max) {
        std::printf("Client with ip %s on pos %d does not read. Closing...\n", guest.ip.data(),
                    slot_of(guest));
        tb_menu_server_close(guest);
        return false;
    }
    guest.backlog.append(text);
    return true;
}

bool tb_menu_server_lines_may_run() {
    return tb_network_space_available(tb_network_ring_size - tb_network_ring_busy);
}

void tb_menu_server_handle_line(tb_menu_server_guest &guest, std::string_view line) {
    TB_ASSERT_LOCKED();
    if (line.empty()) {
        tb_menu_server_request(guest, tb_menu_code_refresh);
        return;
    }
    if (line == "echo_alive") {
        tb_menu_server_send(guest, tb_menu_server_echo_alive_text);
        return;
    }
    if (line == "multi_connection") {
        copy_ip(guest, everywhere);
        return;
    }
    if (line == "single_connection") {
        set_peer_ip(guest);
        return;
    }
    if (guest.ip_text().empty())
        set_peer_ip(guest);
    const bool resets_popups =
        std::any_of(popup_reset_words.begin(), popup_reset_words.end(), [&](std::string_view word) {
            return line.find(word) != std::string_view::npos;
        });
    if (resets_popups) {
        for (auto &other : menu_server.guests)
            other.popup_id = tb_id_unknown();
        guest.popup_id = guest.id;
    }
    const tb_action_ids ids = {guest.id, guest.id, guest.room_id, guest.user_id};
    tb_action_send_ex(ids, line);
}
