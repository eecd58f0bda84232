/*
 * Owns every console socket in one static socket_state and reports TCP record changes to the
 * console through the event table given at open. Each tick the console polls once, takes one
 * accept step, then reads ready records and sends; every call expects the lock to be held.
 * Accepting is a three-state machine: a connection accepted while waiting goes into a free record.
 * When all eight are taken, every TCP client is probed, and after the keep-alive time the silent
 * ones are closed before the newcomer is placed or dropped. UDP records answer their last sender.
 */
#include "control/tb_action_server_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "core/tb_fd.hpp"
#include "core/tb_syslog.hpp"
#include "core/tb_task.hpp"
#include "net/tb_inet.hpp"

namespace {

enum class accept_state : std::uint8_t { waiting = 0, placing = 1, probing = 2 };

struct socket_record {
    tb_unique_fd socket;
    std::uint16_t own_port = 0; // UDP: answers go to the peer at this port
    bool alive = false;         // TCP: something arrived since the last probe
    bool has_peer = false;      // UDP: a datagram has arrived
    sockaddr_in peer{};
};

struct socket_state {
    tb_action_server_socket_events events;
    tb_unique_fd listener;
    // Held across ticks while probing. No further connection is accepted until this one is placed
    // or dropped, so others wait in the listen backlog.
    tb_unique_fd newcomer; // accepted, not placed yet
    accept_state accepting = accept_state::waiting;
    tb_timer keep_alive;
    std::array<socket_record, tb_action_server_clients> records{};
};

socket_state tb_action_server_socket;

bool is_tcp(int client) {
    return client < tb_action_server_tcp_clients;
}

socket_record &record_of(int client) {
    return tb_action_server_socket.records[static_cast<std::size_t>(client)];
}

// These errors mean the connection is dead; any other error, such as no data yet, leaves the
// record open.
bool peer_gone(int error) {
    return error == ECONNRESET || error == ETIMEDOUT || error == ENOTCONN || error == EPIPE;
}

// The feed setting and the rest of the session belong to the console; it
// hears of the change through its events.
void close_client(int client) {
    auto &record = record_of(client);
    if (!record.socket.valid())
        return;
    record.socket.reset();
    record.alive = false;
    if (tb_action_server_socket.events.closed)
        tb_action_server_socket.events.closed(client);
}

bool place_newcomer() {
    auto &sockets = tb_action_server_socket;
    for (int client = 0; client < tb_action_server_tcp_clients; ++client) {
        auto &record = record_of(client);
        if (record.socket.valid())
            continue;
        // The newcomer moves into the lowest free record, with alive false so that only later
        // bytes count.
        record.socket = std::move(sockets.newcomer);
        record.alive = false;
        if (sockets.events.opened)
            sockets.events.opened(client);
        return true;
    }
    return false;
}

} // namespace

std::array<std::uint16_t, 3>
tb_action_server_socket_open(const tb_action_server_binding &binding,
                             const tb_action_server_socket_events &events, tb_id device) {
    TB_ASSERT_LOCKED();
    auto &sockets = tb_action_server_socket;
    // Assigning a fresh state releases descriptors held from an earlier open.
    sockets = socket_state{};
    sockets.events = events;
    std::array<std::uint16_t, 3> bound{};
    sockets.listener = tb_inet_open(SOCK_STREAM, binding.address, binding.ports[0],
                                    tb_action_server_backlog, bound[0]);
    if (!sockets.listener.valid())
        tb_syslog_error("tb_action_server_init", device, "unable to open console port %u",
                        binding.ports[0]);
    for (int i = 0; i < tb_action_server_udp_clients; ++i) {
        const auto k = static_cast<std::size_t>(i + 1);
        // UDP endpoint i takes record 8 + i and port entry i + 1 of the binding.
        auto &record = record_of(tb_action_server_tcp_clients + i);
        record.socket = tb_inet_open(SOCK_DGRAM, binding.address, binding.ports[k], 0, bound[k]);
        record.own_port = bound[k];
        if (!record.socket.valid())
            tb_syslog_error("tb_action_server_init", device, "unable to open console port %u",
                            binding.ports[k]);
    }
    return bound;
}

tb_action_server_socket_ready tb_action_server_socket_poll() {
    TB_ASSERT_LOCKED();
    const auto &sockets = tb_action_server_socket;
    std::array<pollfd, 1 + tb_action_server_clients> fds{};
    // A negative descriptor makes poll skip that entry with no events, so closed records never
    // show as ready.
    fds[0] = {sockets.listener.valid() ? sockets.listener.get() : -1, POLLIN, 0};
    for (std::size_t i = 0; i < sockets.records.size(); ++i)
        fds[1 + i] = {sockets.records[i].socket.valid() ? sockets.records[i].socket.get() : -1,
                      POLLIN, 0};
    // A zero timeout makes the poll return at once.
    const bool polled = ::poll(fds.data(), fds.size(), 0) >= 0;
    tb_action_server_socket_ready ready;
    ready.listener = !polled || fds[0].revents != 0;
    for (std::size_t i = 0; i < ready.clients.size(); ++i)
        ready.clients[i] = !polled || fds[1 + i].revents != 0;
    return ready;
}

void tb_action_server_socket_accept(bool listener_ready) {
    TB_ASSERT_LOCKED();
    auto &sockets = tb_action_server_socket;
    if (!sockets.listener.valid())
        return;
    switch (sockets.accepting) {
    case accept_state::waiting: {
        if (!listener_ready)
            return;
        sockets.newcomer = tb_inet_accept(sockets.listener.get());
        if (!sockets.newcomer.valid())
            return;
        sockets.accepting = accept_state::placing;
        [[fallthrough]];
    }
    case accept_state::placing:
        // The placing state is only reached through the fallthrough just above, within the same
        // call.
        if (place_newcomer()) {
            sockets.accepting = accept_state::waiting;
            return;
        }
        // Every record is taken: ask the clients to show they are still there.
        for (int client = 0; client < tb_action_server_tcp_clients; ++client) {
            record_of(client).alive = false;
            if (sockets.events.probed)
                sockets.events.probed(client);
        }
        // Clients get 3000 ms to send anything; a read or a peeked byte sets alive again.
        tb_timer_restart(sockets.keep_alive, tb_action_server_keep_alive_ms);
        sockets.accepting = accept_state::probing;
        return;
    case accept_state::probing:
        if (!tb_timer_expired(sockets.keep_alive))
            return;
        for (int client = 0; client < tb_action_server_tcp_clients; ++client)
            if (!record_of(client).alive)
                close_client(client);
        // When no record came free, the waiting connection is closed and accepting starts over.
        if (!place_newcomer())
            sockets.newcomer.reset();
        sockets.accepting = accept_state::waiting;
        return;
    }
}

std::size_t tb_action_server_socket_read(int client, std::span<std::uint8_t> buffer) {
    TB_ASSERT_LOCKED();
    auto &record = record_of(client);
    if (!record.socket.valid())
        return 0;
    if (is_tcp(client)) {
        const ssize_t n = ::recv(record.socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            record.alive = true;
            return static_cast<std::size_t>(n);
        }
        // A return of 0 is an orderly shutdown by the peer, while would-block and other errors
        // keep the record.
        if (n == 0 || peer_gone(errno))
            close_client(client);
        return 0;
    }
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(record.socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&from), &from_size);
    // Only IPv4 senders become the peer; a failed read leaves the earlier peer in place.
    if (n < 0 || from.sin_family != AF_INET)
        return 0;
    // Answers go to the sender's address at the endpoint's own port, not
    // to the port the datagram came from.
    record.peer = from;
    // Example: a datagram sent from port 40000 to the endpoint bound at 11245 is answered at port
    // 11245 of the same host.
    record.peer.sin_port = htons(record.own_port);
    record.has_peer = true;
    // An empty datagram still sets the peer but does not count as a sign of life.
    if (n > 0)
        record.alive = true;
    return static_cast<std::size_t>(n);
}

void tb_action_server_socket_notice(int client) {
    TB_ASSERT_LOCKED();
    auto &record = record_of(client);
    if (!record.socket.valid())
        return;
    std::uint8_t byte = 0;
    // MSG_PEEK leaves the byte in the kernel for the read that follows once the waiting line has
    // run.
    if (::recv(record.socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
        record.alive = true;
}

bool tb_action_server_socket_is_open(int client) {
    TB_ASSERT_LOCKED();
    const auto &record = record_of(client);
    // A UDP endpoint counts as open only after its first datagram, since before that it has no
    // peer to send to.
    return record.socket.valid() && (is_tcp(client) || record.has_peer);
}

std::size_t tb_action_server_socket_send(int client, std::string_view bytes) {
    TB_ASSERT_LOCKED();
    if (bytes.empty() || !tb_action_server_socket_is_open(client))
        return 0;
    const auto &record = record_of(client);
    // MSG_NOSIGNAL keeps a send to a closed TCP peer from raising SIGPIPE.
    const ssize_t n =
        is_tcp(client)
            ? ::send(record.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
            : ::sendto(record.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr *>(&record.peer), sizeof record.peer);
    // A gone peer is noticed by the next read.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}
