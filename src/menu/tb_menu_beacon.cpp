/*
 * Answers discovery datagrams on one UDP socket. tb_menu_beacon_add resets the module's single
 * record, opens the socket with broadcast enabled and adds the task. Each tick, task_proc reads up
 * to 16 datagrams without blocking and keeps only exact request texts from IPv4 senders. For each
 * one it remembers the sender and restarts a timer whose delay grows with the server's connected
 * clients. Once the timer expires, send_answer sends the answer text followed by this host's
 * configured address.
 */
#include "menu/tb_menu_beacon.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/tb_fd.hpp"
#include "core/tb_syslog.hpp"
#include "net/tb_inet.hpp"
#include "net/tb_socket.hpp"

namespace {

// Datagrams read per tick; more wait for the next one.
constexpr int reads_per_tick = 16;

// Shared by add and the task; answer_due and requester carry a pending answer across ticks until
// the timer expires.
struct beacon_state {
    tb_unique_fd socket;
    const tb_menu_server *server = nullptr;
    bool answer_due = false;
    tb_timer answer_timer;
    sockaddr_in requester{};
};

beacon_state tb_menu_beacon;

void send_answer() {
    auto &b = tb_menu_beacon;
    std::array<char, INET_ADDRSTRLEN> own{};
    const in_addr address{htonl(tb_socket_config().address)};
    ::inet_ntop(AF_INET, &address, own.data(), own.size());
    std::string answer(tb_menu_beacon_answer_text);
    answer += own.data();
    ::sendto(b.socket.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<const sockaddr *>(&b.requester), sizeof b.requester);
}

void task_proc(void *, std::uint32_t) {
    auto &b = tb_menu_beacon;
    // When the socket did not open in add, the task is still added but does nothing.
    if (!b.socket.valid())
        return;
    // Room for more than the request, so that a longer datagram is seen
    // as longer; MSG_TRUNC gives the true length in any case.
    std::array<std::uint8_t, 64> buffer{};
    for (int i = 0; i < reads_per_tick; ++i) {
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n =
            ::recvfrom(b.socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                       reinterpret_cast<sockaddr *>(&from), &from_size);
        // Any error, including no datagram waiting on the non-blocking socket, ends the reads for
        // this tick.
        if (n < 0)
            break;
        // With MSG_TRUNC, n is the datagram's full length, so an n above 64 means it was cut; it
        // is then skipped like non-IPv4 senders and any other text.
        const auto length = std::min(static_cast<std::size_t>(n), buffer.size());
        if (static_cast<std::size_t>(n) != length || from.sin_family != AF_INET ||
            !tb_menu_beacon_is_request({buffer.data(), length}))
            continue;
        // A later request restarts the delay; the answer goes to whoever
        // asked last.
        b.requester = from;
        b.answer_due = true;
        // Three connected clients give a 300 ms delay; with none connected, or no server record,
        // the delay is 0.
        const int clients = b.server ? b.server->connected : 0;
        tb_timer_restart(b.answer_timer,
                         tb_menu_beacon_delay_ms * static_cast<std::uint32_t>(clients));
    }
    // Checked after the loop, so a pending answer still leaves on a tick that read nothing.
    if (b.answer_due && tb_timer_expired(b.answer_timer)) {
        b.answer_due = false;
        send_answer();
    }
}

} // namespace

const tb_task_descriptor tb_menu_beacon_task = {
    .size = -1, // the record is the module's own
    .init_proc = nullptr,
    .task_proc = task_proc,
    .exec_proc = nullptr,
};

std::uint16_t tb_menu_beacon_add(tb_id device, const tb_menu_server &server,
                                 const tb_menu_beacon_binding &binding) {
    TB_ASSERT_LOCKED();
    auto &b = tb_menu_beacon;
    // Resetting first drops any previous socket and pending answer, so a repeated add starts from
    // a fresh record.
    b = beacon_state{};
    b.server = &server;
    std::uint16_t bound_port = 0;
    tb_unique_fd fd = tb_inet_open(SOCK_DGRAM, binding.address, binding.port, 0, bound_port);
    const int on = 1;
    // The socket is kept only when broadcast can be enabled; otherwise the returned port is 0.
    if (fd.valid() && ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0) {
        b.socket = std::move(fd);
    } else {
        bound_port = 0;
        tb_syslog_error("tb_menu_beacon_add", device, "unable to open discovery port %u",
                        binding.port);
    }
    tb_task_add(tb_menu_beacon_task, device);
    return bound_port;
}

bool tb_menu_beacon_is_request(std::span<const std::uint8_t> datagram) {
    // The four-iterator std::equal also compares lengths, so a prefix of the text, a longer
    // datagram or an empty one fails.
    return std::equal(datagram.begin(), datagram.end(), tb_menu_beacon_request_text.begin(),
                      tb_menu_beacon_request_text.end(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}
