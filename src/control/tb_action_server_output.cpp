/*
 * Keeps one bounded queue per TCP client between the console's puts and its once-per-tick flush,
 * while UDP pieces bypass it. A queue holds bytes[start, end), is compacted only when a piece
 * would not fit after end, and rewinds to 0 once drained.
 */
#include "control/tb_action_server_output.hpp"

#include <array>
#include <cstring>

#include "control/tb_action_server_socket.hpp"
#include "core/tb_mutex.hpp"

namespace {

struct pending_output {
    std::array<char, tb_action_server_pending_size> bytes{};
    std::size_t start = 0;
    std::size_t end = 0;
};

struct output_state {
    std::array<pending_output, tb_action_server_tcp_clients> pending{};
};

output_state tb_action_server_output;

std::size_t length(const pending_output &out) {
    return out.end - out.start;
}

// Queues a piece whole, or drops it when it does not fit.
void hold_back(pending_output &out, std::string_view piece) {
    // Example with 16384 bytes, start 10000 and end 16000: a 1000-byte piece fits the 10384 free
    // bytes but not the 384 after end, so the 6000 waiting bytes move to the front and the piece
    // lands at 6000.
    if (piece.size() > out.bytes.size() - length(out))
        return;
    if (piece.size() > out.bytes.size() - out.end) {
        std::memmove(out.bytes.data(), out.bytes.data() + out.start, length(out));
        out.end -= out.start;
        out.start = 0;
    }
    std::memcpy(out.bytes.data() + out.end, piece.data(), piece.size());
    out.end += piece.size();
}

bool is_tcp(int client) {
    return client >= 0 && client < tb_action_server_tcp_clients;
}

pending_output &pending_of(int client) {
    return tb_action_server_output.pending[static_cast<std::size_t>(client)];
}

} // namespace

void tb_action_server_output_put(int client, std::string_view piece) {
    TB_ASSERT_LOCKED();
    if (piece.empty() || !tb_action_server_socket_is_open(client))
        return;
    if (is_tcp(client))
        hold_back(pending_of(client), piece);
    else
        tb_action_server_socket_send(client, piece);
}

void tb_action_server_output_flush(int client) {
    TB_ASSERT_LOCKED();
    if (!is_tcp(client))
        return;
    auto &out = pending_of(client);
    if (length(out) == 0)
        return;
    // A partial send only advances start, and the rest waits ahead of any later piece.
    out.start += tb_action_server_socket_send(client, {out.bytes.data() + out.start, length(out)});
    if (out.start == out.end)
        out.start = out.end = 0;
}

void tb_action_server_output_clear(int client) {
    TB_ASSERT_LOCKED();
    if (!is_tcp(client))
        return;
    auto &out = pending_of(client);
    out.start = out.end = 0;
}
